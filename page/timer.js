
// ---- Focus timer view -------------------------------------------------------
// Its markup is timer.html and its styles timer.css; the header's timer chip
// (tChip) is its too, drawn from the `header` hook.

registerView({
  id: 'timer',
  el: 'vTimer',
  tab: '타이머',
});
