; The Windows installer: a per-user install (no administrator rights) under
; the user's Programs folder, in Korean with English where Windows is not
; Korean. Built by scripts/package.sh with Debian's makensis:
;   makensis -DVERSION=x.y.z -DSRCDIR=<folder with brovik.exe and brovik.ico>
;            -DOUTFILE=<setup.exe> [-DSIGN=<command signing "%1" in place>] installer.nsi
;
; Command line (besides NSIS's own /S for silent and /D=<folder>):
;   setup.exe /S [/STARTUP]          /STARTUP also starts Brovik at sign-in
;   uninstall.exe /S [/REMOVEDATA]   /REMOVEDATA also removes the records folder
;
; A running Brovik is asked to quit the way its tray menu's "종료" does (a
; WM_CLOSE to its hidden "BrovikTray" window), so it stops in order (a last
; sync, the records written) before its files are replaced or removed.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brovik"

Name "Brovik"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Brovik"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Brovik ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!ifdef SIGN
  !finalize '${SIGN} "%1"'
  !uninstfinalize '${SIGN} "%1"'
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WinMessages.nsh

!define MUI_ICON "${SRCDIR}/brovik.ico"
!define MUI_UNICON "${SRCDIR}/brovik.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\brovik.exe"
!define MUI_UNCOMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used where Windows speaks neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Korean"

LangString StartupName ${LANG_ENGLISH} "Start Brovik when I sign in"
LangString StartupName ${LANG_KOREAN} "로그인할 때 Brovik 시작"
LangString RemoveDataName ${LANG_ENGLISH} "Also remove my records (the Brovik folder in AppData)"
LangString RemoveDataName ${LANG_KOREAN} "기록 폴더도 지우기 (AppData의 Brovik 폴더)"
LangString Stopping ${LANG_ENGLISH} "Closing the running Brovik..."
LangString Stopping ${LANG_KOREAN} "실행 중인 Brovik을 종료하는 중..."
LangString StopFailed ${LANG_ENGLISH} "Brovik is still running. Quit it from its tray icon and try again."
LangString StopFailed ${LANG_KOREAN} "Brovik이 아직 실행 중이에요. 트레이 아이콘에서 종료한 뒤 다시 시도해 주세요."
LangString InUse ${LANG_ENGLISH} "brovik.exe is in use and cannot be replaced."
LangString InUse ${LANG_KOREAN} "brovik.exe를 사용 중이라 바꿀 수 없어요."

; No copyright holder is named anywhere yet.
!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Brovik"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Brovik Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Var WasRunning  ; 1 when a running Brovik was stopped for this install

; Asks every running Brovik of this session to quit and waits until each
; has ended (its tray window goes with its process), up to 30 s each.
; Aborts with a message when one does not end.
!macro STOP_RUNNING un
Function ${un}StopRunning
  Push $0
  Push $1
  next:
    FindWindow $0 "BrovikTray" "Brovik"
    StrCmp $0 0 done
    StrCpy $WasRunning 1
    DetailPrint "$(Stopping)"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    StrCpy $1 0
  wait:
    IsWindow $0 0 next
    IntOp $1 $1 + 1
    IntCmp $1 150 stuck 0 stuck
    Sleep 200
    Goto wait
  stuck:
    MessageBox MB_ICONSTOP "$(StopFailed)" /SD IDOK
    Abort
  done:
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

Section "Brovik" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call StopRunning
  ; The process has ended, but Windows may hold its file a moment longer.
  StrCpy $0 0
  ${DoWhile} ${FileExists} "$INSTDIR\brovik.exe"
    ClearErrors
    Delete "$INSTDIR\brovik.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
    ${If} $0 > 50
      MessageBox MB_ICONSTOP "$(InUse)" /SD IDOK
      Abort
    ${EndIf}
    Sleep 200
  ${Loop}
  File "${SRCDIR}/brovik.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Brovik.lnk" "$INSTDIR\brovik.exe" "" "$INSTDIR\brovik.exe" 0
  ; The sign-in shortcut follows this install's choice (the section below).
  Delete "$SMSTARTUP\Brovik.lnk"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Brovik"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\brovik.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Brovik"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; Off by default. At sign-in Brovik starts in the tray, without a window.
Section /o "$(StartupName)" SecStartup
  CreateShortcut "$SMSTARTUP\Brovik.lnk" "$INSTDIR\brovik.exe" "-no-window" "$INSTDIR\brovik.exe" 0
SectionEnd

; A silent install starts Brovik again when it replaced a running one; an
; interactive one offers to start it on its last page.
Section "-Restart"
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Exec '"$INSTDIR\brovik.exe"'
  ${EndIf}
SectionEnd

Function .onInit
  StrCpy $WasRunning 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTUP" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartup}
  ${ElseIf} ${FileExists} "$SMSTARTUP\Brovik.lnk"
    ; Installing again keeps the choice made last time.
    !insertmacro SelectSection ${SecStartup}
  ${EndIf}
FunctionEnd

Section "un.Brovik" UnSecMain
  SectionIn RO
  Call un.StopRunning
  Delete "$INSTDIR\brovik.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Brovik.lnk"
  Delete "$SMSTARTUP\Brovik.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; Off by default: the records (data.json, its backups, the sync state) stay
; for a later install unless the user asks.
Section /o "un.$(RemoveDataName)" UnSecData
  RMDir /r "$APPDATA\Brovik"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
FunctionEnd
