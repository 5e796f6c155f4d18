; <game name>-Setup.exe (Quenwold-Setup.exe): installs launcher.exe for the current user, without
; administrator rights. Built by the mingw build (quenwold_add_setup), which
; defines:
;   VERSION      x.y.z, the launcher's version
;   PRODUCT      the game's name (QUENWOLD_GAME_NAME): names, shortcuts, folders
;   PUBLISHER    the name Apps & features shows
;   LAUNCHER     the launcher.exe to pack
;   ICON         the .ico of the installer and uninstaller
;   PANEL        the 164x314 .bmp beside the last page
;   OUTFILE      where the installer is written
;   SIGN_SCRIPT  (optional) signs the file it is given in place
;
; Switches: /S silent; /DESKTOP also a desktop shortcut; /D=folder the
; install folder (last, unquoted). The uninstaller: /S silent; /LOGS also
; removes the launcher's logs.
;
; The uninstaller removes what the installer and the launcher made in the
; install folder, by name, and the folder only when nothing else is left in
; it: the folder may be one the player chose, a drive root or one that
; already held files.

; 64-bit like the launcher, which runs nowhere else.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!ifdef SIGN_SCRIPT
  !finalize '"${SIGN_SCRIPT}" "%1"'
  !uninstfinalize '"${SIGN_SCRIPT}" "%1"'
!endif

!ifndef PRODUCT
  !define PRODUCT "Quenwold"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define UNINSTALLER "uninstall.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An install made before is upgraded where it is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PANEL}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE check_folder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\launcher.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Every release the launcher installed; it keeps nothing else in the game
; folder. A link there (the player may have moved a big build elsewhere) is
; removed as a link: what it points to is not ours.
Function un.remove_game_folder
  ${GetFileAttributes} "$INSTDIR\game" "REPARSE_POINT" $0
  ${If} $0 = 1
    RMDir "$INSTDIR\game"
    Return
  ${EndIf}
  FindFirst $1 $2 "$INSTDIR\game\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      ${GetFileAttributes} "$INSTDIR\game\$2" "REPARSE_POINT" $0
      ${If} $0 = 1
        RMDir "$INSTDIR\game\$2"
        Delete "$INSTDIR\game\$2"
      ${Else}
        RMDir /r "$INSTDIR\game\$2"
        Delete "$INSTDIR\game\$2"
      ${EndIf}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  RMDir "$INSTDIR\game"
FunctionEnd

; Waits for a running launcher to end: its file cannot be replaced or removed
; while it runs. Silent runs wait about ten seconds, then give up.
!macro wait_for_launcher un
  Function ${un}wait_for_launcher
    StrCpy $1 0
    ${Do}
      ${IfNot} ${FileExists} "$INSTDIR\launcher.exe"
        Return
      ${EndIf}
      ClearErrors
      FileOpen $0 "$INSTDIR\launcher.exe" a
      ${IfNot} ${Errors}
        FileClose $0
        Return
      ${EndIf}
      ${If} ${Silent}
        IntOp $1 $1 + 1
        ${If} $1 > 20
          SetErrorLevel 3
          Quit
        ${EndIf}
        Sleep 500
      ${ElseIf} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
          "${PRODUCT} is running from $INSTDIR.$\r$\nClose it, then choose Retry." IDCANCEL`
        Quit
      ${EndIf}
    ${Loop}
  FunctionEnd
!macroend
!insertmacro wait_for_launcher ""
!insertmacro wait_for_launcher "un."

; A folder named game that is not of an install: the launcher would take it
; over, and the uninstaller would remove it.
Function foreign_game_folder
  StrCpy $0 0
  ${If} ${FileExists} "$INSTDIR\game\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\launcher.exe"
  ${AndIfNot} ${FileExists} "$INSTDIR\launcher.json"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

Function check_folder
  Call foreign_game_folder
  ${If} $0 = 1
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "$INSTDIR already holds a folder named $\"game$\" that is not ${PRODUCT}'s.$\r$\nChoose another folder."
    Abort
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" sec_launcher
  SectionIn RO
  Call foreign_game_folder
  ${If} $0 = 1
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call wait_for_launcher

  SetOutPath "$INSTDIR"
  File "/oname=launcher.exe" "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\launcher.exe" "" "$INSTDIR\launcher.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\launcher.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the launcher only; the game it installs later is not known here.
  ${GetSize} "$INSTDIR" "/M=launcher.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Desktop shortcut" sec_desktop
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\launcher.exe" "" "$INSTDIR\launcher.exe" 0
SectionEnd

Function .onInit
  ; Kept as it was when upgrading.
  ${If} ${FileExists} "$DESKTOP\${PRODUCT}.lnk"
    SectionSetFlags ${sec_desktop} ${SF_SELECTED}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${sec_desktop} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" un_sec_launcher
  SectionIn RO
  Call un.wait_for_launcher
  ; The launcher's own files beside launcher.exe (install/include/quenwold/install/layout.hpp,
  ; release_record.hpp, verified_record.hpp, kept_manifest.hpp); launcher.part is the
  ; partial file of launcher.json and launcher.swap, serial.part that of serial.json,
  ; verified.part that of verified.json, manifest.part and manifest.sig.part those of
  ; the kept manifest.json and manifest.sig.json (channel.hpp, rollout.hpp): the
  ; player's channel, the records of other channels, the install's rollout number.
  Delete "$INSTDIR\launcher.exe"
  Delete "$INSTDIR\launcher.new.exe"
  Delete "$INSTDIR\launcher.old.exe"
  Delete "$INSTDIR\launcher.swap"
  Delete "$INSTDIR\launcher.lock"
  Delete "$INSTDIR\launcher.json"
  Delete "$INSTDIR\launcher.part"
  Delete "$INSTDIR\serial.json"
  Delete "$INSTDIR\serial.part"
  Delete "$INSTDIR\verified.json"
  Delete "$INSTDIR\verified.part"
  Delete "$INSTDIR\manifest.json"
  Delete "$INSTDIR\manifest.part"
  Delete "$INSTDIR\manifest.sig.json"
  Delete "$INSTDIR\manifest.sig.part"
  Delete "$INSTDIR\channel.txt"
  Delete "$INSTDIR\channel.part"
  Delete "$INSTDIR\serial.*.json"
  Delete "$INSTDIR\serial.*.part"
  Delete "$INSTDIR\rollout-number.txt"
  Delete "$INSTDIR\rollout-number.part"
  ; chunks\ holds the chunks of an update that did not finish, each a plain file.
  ${GetFileAttributes} "$INSTDIR\chunks" "REPARSE_POINT" $0
  ${If} $0 = 1
    RMDir "$INSTDIR\chunks"
  ${Else}
    RMDir /r "$INSTDIR\chunks"
  ${EndIf}
  Call un.remove_game_folder
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  ; The shortcuts and the entry are of the install made last; an older one
  ; left in another folder leaves them to it.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIf} $0 == $INSTDIR
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd

; Where the launcher writes its logs: QUENWOLD_HOME, or LocalAppData\<the game's name>.
Section /o "un.Logs" un_sec_logs
  ReadEnvStr $0 QUENWOLD_HOME
  StrCpy $1 $0
  ${If} $0 == ""
    StrCpy $0 "$LOCALAPPDATA\${PRODUCT}"
  ${EndIf}
  Delete "$0\logs\launcher.log"
  Delete "$0\logs\launcher.1.log"
  Delete "$0\logs\launcher.2.log"
  Delete "$0\logs\launcher.3.log"
  Delete "$0\logs\launcher.4.log"
  RMDir "$0\logs"
  ; A folder named by QUENWOLD_HOME is the player's own.
  ${If} $1 == ""
    RMDir "$0"
  ${EndIf}
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOGS" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${un_sec_logs} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
