// The tray under Wine (with a display): the hidden window, the icon, a
// balloon, the menu, the tooltip, and the text fields' cut.
#include "platform/tray_win.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/tray.h"

namespace brovik {
namespace {

TEST(CopyUTF16, CutsToTheFieldAndRefusesNul) {
  struct Case {
    std::string text;
    size_t n;
    std::wstring want;
  };
  const std::string seventy(70, 'a'), threeHundred(300, 'b');
  const Case cases[] = {
      {"Brovik", 128, L"Brovik"},
      {seventy, 64, std::wstring(63, L'a')},         // a balloon title keeps 63 units
      {threeHundred, 256, std::wstring(255, L'b')},  // a balloon text 255
      {"동기화했어요.", 4, L"동기화"},
      {"ab\U0001F600", 4, L"ab"},                 // never half of a surrogate pair
      {"ab\U0001F600", 5, L"ab\U0001F600"},       // the whole pair fits
      {"a\U0001F600b", 4, L"a\U0001F600"},
      {"", 8, L""},
  };
  for (const auto& c : cases) {
    std::vector<wchar_t> field(c.n, L'\0');
    copyUTF16(field.data(), field.size(), c.text);
    EXPECT_EQ(std::wstring(field.data()), c.want) << c.text;
  }
  wchar_t field[8] = {};
  copyUTF16(field, 8, std::string("a\0b", 3));
  EXPECT_EQ(field[0], L'\0') << "a text with a NUL leaves the field empty";
}

TEST(Tray, WindowIconBalloonAndMenu) {
  std::atomic<int> opened{0}, quits{0}, menus{0};
  TrayActions a;
  a.open = [&] { ++opened; };
  a.syncItem = [&] {
    ++menus;  // asked each time the menu is built
    return std::optional<std::string>("지금 동기화 (마지막 09:05)");
  };
  a.quit = [&] { ++quits; };
  std::thread tray([a] { runTray(a, std::vector<std::uint32_t>(32 * 32, 0xFF2F5BD3u)); });
  tray.detach();  // the tray thread runs its loop until the process ends
  HWND hwnd = nullptr;
  for (int i = 0; i < 200 && !(hwnd = trayWindow()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(hwnd, nullptr) << "no tray window (is there a display?)";
  for (int i = 0; i < 200 && !trayIconShown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(trayIconShown()) << "the icon is added when the tray starts";
  EXPECT_EQ(FindWindowW(L"BrovikTray", L"Brovik"), hwnd);

  // A left click and a balloon click open; other events do nothing.
  SendMessageW(hwnd, WM_APP + 1, 1, WM_LBUTTONUP);
  SendMessageW(hwnd, WM_APP + 1, 1, NIN_BALLOONUSERCLICK);
  SendMessageW(hwnd, WM_APP + 1, 1, WM_MOUSEMOVE);
  EXPECT_EQ(opened.load(), 2);

  trayBalloon("Brovik", "동기화했어요.");

  // The menu opens on a right click and a dismissal does nothing.
  PostMessageW(hwnd, WM_APP + 1, 1, WM_RBUTTONUP);
  for (int i = 0; i < 400 && menus.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(menus.load(), 1);
  // Closing it takes a message that only an open menu's loop can act on,
  // repeated until the tray thread is back in its own loop.
  PostMessageW(hwnd, kTrayEndMenu, 0, 0);
  // The tray thread answers again once the menu has closed.
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result), 0);
  EXPECT_EQ(quits.load(), 0);
  EXPECT_EQ(opened.load(), 2);

  // WM_CLOSE from another program quits as the menu's "종료" does, and the
  // window stays (it must answer until the program has stopped).
  EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_TRUE(IsWindow(hwnd));

  // The tooltip: set on the shown icon, cut whole, back to the name when
  // empty, and kept for the next add.
  traySetTip("Brovik · 120mg · 수면선까지 3시간 10분");
  EXPECT_EQ(trayTipShown(), L"Brovik · 120mg · 수면선까지 3시간 10분");
  std::string smiles;
  for (int i = 0; i < 100; ++i) smiles += "\U0001F600";  // 200 units
  traySetTip("a" + smiles);
  std::wstring shown = trayTipShown();
  EXPECT_EQ(shown.size(), 127u) << "1 + 63 pairs; the 64th pair does not fit";
  EXPECT_TRUE(IS_LOW_SURROGATE(shown.back()));
  traySetTip("");
  EXPECT_EQ(trayTipShown(), L"Brovik");

  traySetTip("수면선까지 1시간");
  trayRemove();
  EXPECT_FALSE(trayIconShown());
  traySetTip("아이콘이 없을 때");  // kept, shown at the next add
  trayAdd();
  EXPECT_TRUE(trayIconShown());
  EXPECT_EQ(trayTipShown(), L"아이콘이 없을 때");
  trayRemove();
  EXPECT_FALSE(trayIconShown());
}

}  // namespace
}  // namespace brovik
