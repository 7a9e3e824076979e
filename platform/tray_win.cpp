#include "platform/tray_win.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/handle_win.h"
#include "platform/notify.h"
#include "platform/tray.h"
#include "platform/utf16_win.h"

namespace brovik {

namespace {

// NOTIFYICONDATAW under the program's own names, so the layout the shell
// reads is visible here and checked against the system's header.
struct NotifyIconData {
  std::uint32_t cbSize;
  HWND hWnd;
  std::uint32_t uID;
  std::uint32_t uFlags;
  std::uint32_t uCallbackMessage;
  HICON hIcon;
  wchar_t szTip[128];
  std::uint32_t dwState;
  std::uint32_t dwStateMask;
  wchar_t szInfo[256];
  std::uint32_t uTimeoutVersion;
  wchar_t szInfoTitle[64];
  std::uint32_t dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
static_assert(sizeof(NotifyIconData) == 976, "the 64-bit NOTIFYICONDATAW is 976 bytes");
static_assert(sizeof(NOTIFYICONDATAW) == sizeof(NotifyIconData));
static_assert(offsetof(NotifyIconData, hBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));
static_assert(offsetof(NotifyIconData, szInfoTitle) == offsetof(NOTIFYICONDATAW, szInfoTitle));

constexpr UINT kCallbackMsg = WM_APP + 1;  // 0x8001: the icon's mouse and balloon events
constexpr UINT kIconId = 1;
constexpr UINT kMenuOpen = 1, kMenuSync = 2, kMenuQuit = 3;
// The program's icon resource (brovik.rc), for the window class; test
// binaries have none. The tray icon is drawn from the same pixels instead of
// loaded from it: with the resource's icons in the tray and balloons, a
// session end under Wine now and then missed its 15 s to stop.
constexpr WORD kAppIconId = 1;

// The tray lock guards the window and icon for each whole Shell_NotifyIconW
// call; no other lock is taken under it.
std::mutex trayLock;
HWND trayHwnd = nullptr;
HICON trayIcon = nullptr;
bool iconShown = false;  // under the tray lock
std::string tipText;     // under the tray lock: the tooltip's text, empty for the name
std::wstring tipShown;   // under the tray lock: the szTip the shell last accepted
UINT taskbarCreated = 0;
TrayActions actions;  // written once before the window exists

NotifyIconData baseRecord() {
  NotifyIconData d{};
  d.cbSize = sizeof(NotifyIconData);
  d.hWnd = trayHwnd;
  d.uID = kIconId;
  return d;
}

BOOL notify(DWORD op, NotifyIconData& d) { return Shell_NotifyIconW(op, reinterpret_cast<NOTIFYICONDATAW*>(&d)); }

// The program's icon resource at a system metric's size, or 0 without one.
HICON resourceIcon(int metricX, int metricY) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                       GetSystemMetrics(metricX), GetSystemMetrics(metricY), LR_DEFAULTCOLOR));
}

HICON loadTrayIcon(const std::vector<std::uint32_t>& pixels) {
  if (pixels.size() != 32 * 32) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 32;
  info.bmiHeader.biHeight = -32;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The icon holds its own copies of both bitmaps; these go when we return.
  GdiObject color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color.valid() || !bits) return nullptr;
  auto* out = static_cast<std::uint32_t*>(bits);
  for (size_t i = 0; i < pixels.size(); ++i) out[i] = pixels[i];
  GdiObject mask(CreateBitmap(32, 32, 1, 1, nullptr));
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = static_cast<HBITMAP>(mask.get());
  ii.hbmColor = static_cast<HBITMAP>(color.get());
  return CreateIconIndirect(&ii);
}

void showTrayMenu(HWND hwnd) {
  OwnedMenu menu(CreatePopupMenu());
  AppendMenuW(menu.get(), MF_STRING, kMenuOpen, L"Brovik 열기");
  if (actions.syncItem) {
    if (std::optional<std::string> label = actions.syncItem())
      AppendMenuW(menu.get(), MF_STRING, kMenuSync, toWide(*label).c_str());
  }
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, L"");
  AppendMenuW(menu.get(), MF_STRING, kMenuQuit, L"종료");
  POINT pt{};
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu.get(), TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);  // lets the menu close properly when focus moves away
  menu.reset();
  switch (chosen) {
    case kMenuOpen:
      if (actions.open) actions.open();
      break;
    case kMenuSync:
      if (actions.syncNow) actions.syncNow();
      break;
    case kMenuQuit:
      if (actions.quit) actions.quit();
      break;
    default:
      break;  // dismissed
  }
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallbackMsg) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
      case NIN_BALLOONUSERCLICK:
        if (actions.open) actions.open();
        break;
      case WM_RBUTTONUP:
        showTrayMenu(hwnd);
        break;
      default:
        break;
    }
    return 0;
  }
  if (taskbarCreated != 0 && msg == taskbarCreated) {
    trayAdd();
    return 0;
  }
  switch (msg) {
    case kTrayEndMenu:
      EndMenu();
      return 0;
    case WM_CLOSE:
      // How another program (the installer, before replacing the files) asks
      // us to quit: the menu's "종료", in order. The window itself stays
      // until the process ends.
      if (actions.quit) actions.quit();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns: stop in order
      // first, so no pending write is lost at logoff.
      if (wp && actions.endSession) {
        // The icon goes first, from this thread: removed from another one
        // while this thread waits below, Wine's shell waited on this window
        // in turn (for up to the wait's 15 s).
        trayRemove();
        actions.endSession();
        // Answered now, not on return: the program ends its process once it
        // has stopped, and an answer still owed then would be lost.
        ReplyMessage(0);
        if (actions.sessionAnswered) actions.sessionAnswered();
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

void copyUTF16(wchar_t* dst, std::size_t n, std::string_view text) {
  if (n == 0) return;
  std::optional<std::wstring> wide = utf16Ptr(text);
  if (!wide) return;  // a NUL in the text: the field stays empty
  std::size_t units = std::min(wide->size(), n - 1);
  // A high surrogate whose pair would be cut off goes too.
  if (units < wide->size() && units > 0 && IS_HIGH_SURROGATE((*wide)[units - 1])) --units;
  for (std::size_t i = 0; i < units; ++i) dst[i] = (*wide)[i];
  dst[units] = L'\0';
}

HWND trayWindow() {
  std::lock_guard<std::mutex> lock(trayLock);
  return trayHwnd;
}

bool trayIconShown() {
  std::lock_guard<std::mutex> lock(trayLock);
  return iconShown;
}

std::wstring trayTipShown() {
  std::lock_guard<std::mutex> lock(trayLock);
  return tipShown;
}

bool trayAvailable() { return true; }

void runTray(TrayActions given, const std::vector<std::uint32_t>& icon32) {
  actions = std::move(given);
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = module;
  wc.hIcon = resourceIcon(SM_CXICON, SM_CYICON);
  wc.lpszClassName = L"BrovikTray";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, L"BrovikTray", L"Brovik", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!hwnd) return;  // no tray for this process; everything else runs on
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard<std::mutex> lock(trayLock);
    trayHwnd = hwnd;
    trayIcon = loadTrayIcon(icon32);
  }
  trayAdd();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

void trayAdd() {
  std::lock_guard<std::mutex> lock(trayLock);
  if (!trayHwnd) return;
  NotifyIconData d = baseRecord();
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kCallbackMsg;
  d.hIcon = trayIcon;
  copyUTF16(d.szTip, 128, tipText.empty() ? "Brovik" : tipText);
  if (notify(NIM_ADD, d)) {
    iconShown = true;
    tipShown = d.szTip;
  }
}

void traySetTip(const std::string& text) {
  std::lock_guard<std::mutex> lock(trayLock);
  tipText = text;
  if (!trayHwnd || !iconShown) return;  // the next add shows it
  NotifyIconData d = baseRecord();
  d.uFlags = NIF_TIP;
  copyUTF16(d.szTip, 128, tipText.empty() ? "Brovik" : tipText);
  if (notify(NIM_MODIFY, d)) tipShown = d.szTip;
}

void trayRemove() {
  std::lock_guard<std::mutex> lock(trayLock);
  if (!trayHwnd || !iconShown) return;
  NotifyIconData d = baseRecord();
  if (notify(NIM_DELETE, d)) iconShown = false;
}

void trayBalloon(const std::string& title, const std::string& text) {
  if (divertBalloon(title, text)) return;
  std::lock_guard<std::mutex> lock(trayLock);
  if (!trayHwnd) return;
  NotifyIconData d = baseRecord();
  d.uFlags = NIF_INFO;
  // Windows heads the notification with the exe's icon and FileDescription.
  d.dwInfoFlags = NIIF_INFO;
  copyUTF16(d.szInfoTitle, 64, title);
  copyUTF16(d.szInfo, 256, text);
  notify(NIM_MODIFY, d);
}

}  // namespace brovik
