; The Windows installer: for the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Brevio. scripts/windows runs makensis with
;   -DVERSION=1.1.0.0 -DSTAGE=<the staged program> -DOUTFILE=<setup.exe> -DICON=<brevio.ico>
;   -DFILES=<install list> -DUNFILES=<uninstall list>
; where the two lists name every staged file, so the uninstaller removes exactly what was put
; there and nothing else (brevio.cfg in %APPDATA%\Brevio stays).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define APP "Brevio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT licence"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\brevio-launch.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP}"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/licences/Brevio-MIT.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${APP}" SecProgram
    SectionIn RO
    !include "${FILES}"
    ; The settings folder, where the shortcuts start the program (the launcher makes it again
    ; when it has gone).
    CreateDirectory "$APPDATA\${APP}"
    SetOutPath "$APPDATA\${APP}"
    CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\brevio-launch.exe" "" "$INSTDIR\brevio.exe" 0
    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\brevio.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The Brevio developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "Start with Windows" SecAutostart
    SetOutPath "$APPDATA\${APP}"
    CreateShortcut "$SMSTARTUP\${APP}.lnk" "$INSTDIR\brevio-launch.exe" "" "$INSTDIR\brevio.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The program, the libraries it needs and their licences, and a Start menu entry."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "Start ${APP} when you sign in to Windows."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; A silent install takes the autostart shortcut too when asked: setup.exe /S /AUTOSTART.
Function .onInit
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/AUTOSTART" $R1
    IfErrors +2
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
FunctionEnd

Section "Uninstall"
    ; A running copy keeps its files: removing the rest would leave a program that cannot start
    ; again and no entry to uninstall it with. The program goes first; while it cannot, nothing
    ; is removed.
retry:
    Delete "$INSTDIR\brevio.exe"
    IfFileExists "$INSTDIR\brevio.exe" 0 stopped
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP} is running. End it with $\"close$\" in its tray icon's menu, then try again." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "${APP} is running: nothing was removed."
stopped:
    Delete "$SMPROGRAMS\${APP}.lnk"
    Delete "$SMSTARTUP\${APP}.lnk"
    !include "${UNFILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
