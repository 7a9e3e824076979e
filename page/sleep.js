
// ---- Sleep and nap view -----------------------------------------------------
// Its markup is sleep.html and its styles sleep.css; its state goes into an
// object of its own here, and it reaches the shell only through the view
// registry (views.js).

registerView({
  id: 'sleep',
  el: 'vSleep',
  tab: '수면',
  daySuffix: ' 아침',
});
