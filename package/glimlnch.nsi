; Setup program for the GLIMMORA screensaver launcher.
;
;   makensis -DVERSION=1.0.0 -DEXE=path\to\glimlnch.exe -DLICENSE=path\to\LICENSE.txt -DOUTFILE=setup.exe
;            [-DSIGNER=script] glimlnch.nsi
;
; Installs glimlnch.exe, with its license and its icon beside it, for everyone who uses the computer, or just for the user who runs it,
; with a Start-menu shortcut, an "Open with" entry and an Add/Remove Programs entry; the
; uninstaller takes away exactly these. SIGNER, when given, is run as `SIGNER FILE` on the
; uninstaller to sign it in place before it is packed; with UNINSTALLER_COPY too, the signed
; uninstaller is also copied there.
;
; It never runs the launcher: run elevated, the launcher would write the Windows directory's
; real glimmora.ini, while the user's own runs read and write the virtualised copy in the
; user's store, and the two would drift apart.

!ifndef VERSION | EXE | LICENSE | OUTFILE
  !error "VERSION, EXE, LICENSE and OUTFILE must be defined"
!endif

; A Unicode setup: every folder and path it reads, makes, writes or compares is exact, whatever
; letters the code page has. That needs the NT family (Windows NT 4.0 and later); the zip is
; for Windows 95, 98 and Me.
Unicode true
SetCompressor /SOLID lzma
; Same sources, same setup file: no file times stored.
SetDateSave off
ManifestSupportedOS all
XPStyle on
; Drawn sharp at every display scale rather than stretched from 96 DPI: per-monitor (v2) on
; Windows 10 1703 and later, which rescales the pages' dialogs itself when the window moves to
; another monitor's scale; the system's scale on Vista to Windows 10 1607.
ManifestDPIAware true
ManifestDPIAwareness "PerMonitorV2,System"

!define PRODUCT "GLIMMORA launcher"
!define PUBLISHER "GLIMMORA Software"
!define EXE_NAME "glimlnch.exe"
!define UNINSTALLER "uninstall.exe"
!define LICENSE_NAME "LICENSE.txt"
!define ICON_NAME "glimlnch.ico"
!define ICON_FILE "${__FILEDIR__}\..\res\glimlnch-full.ico"
!define SHORTCUT "GLIMMORA Settings.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\glimlnch"
!define OPEN_WITH_KEY "Software\Classes\Applications\${EXE_NAME}"

; For everyone (HKLM, Program Files, the all-users Start menu) or just for me (HKCU, the
; user's own programs folder and Start menu). An administrator is asked for rights and offered
; both; anyone else gets no prompt and installs for themself. The mode page and the two modes'
; folders are NSIS's own (MultiUser.nsh); which mode applies is decided here, in .onInit and
; un.onInit, so that every refusal speaks the setup's language and a silent run never waits.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_INSTDIR "GLIMMORA"
; An upgrade goes where the same mode's install went.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_FUNCTION KeepNamedFolder
!define MULTIUSER_PAGE_CUSTOMFUNCTION_PRE SkipModePageWithoutChoice
; The uninstaller learns its mode from where it is (un.onInit).
!define MULTIUSER_NOUNINSTALL
!include MultiUser.nsh
; The icon at every size Windows asks for, for the setup and the uninstaller alike. The
; launcher carries only its 16-colour 32 and 16; the same set is installed beside it for the
; shortcut and the Add/Remove entry.
!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\GLIMMORA"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"
; Which NSIS made it, where anyone can read it without unpacking the manifest.
VIAddVersionKey /LANG=1033 "Comments" "Made by Nullsoft Install System ${NSIS_VERSION}"

!ifdef SIGNER
  !uninstfinalize '"${SIGNER}" "%1"' = 0
  !ifdef UNINSTALLER_COPY
    !uninstfinalize 'cp "%1" "${UNINSTALLER_COPY}"' = 0
  !endif
!endif

; Modern UI pages. The setup never runs the launcher (see above), so no page offers to.
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The setup speaks the language of the user's Windows, chosen from its UI language without a
; dialog; English, the first, where none of these fits. Every text comes from NSIS's own
; language files. The uninstaller speaks the language the install used, which the Add/Remove
; entry keeps as its Language value. Names (the shortcut, the Add/Remove entry, the registry
; keys) are the same in every language, so that an upgrade and an uninstall find them.
; Korean.nsh holds our own texts for what NSIS's Korean file lacks, defined before it.
!macro LANGUAGE NAME LOCALE
  !if "${NAME}" == "Korean"
    !include "${__FILEDIR__}\Korean.nsh"
  !endif
  !insertmacro MUI_LANGUAGE "${NAME}"
!macroend
!include "${__FILEDIR__}\languages.nsh"

; The one refusal NSIS's language files have no text for: ours, in each of the setup's languages.
LangString AllUsersRefused ${LANG_ENGLISH} "Only an administrator can install or remove ${PRODUCT} for all users of this computer."
LangString AllUsersRefused ${LANG_GERMAN} "Nur ein Administrator kann ${PRODUCT} für alle Benutzer dieses Computers installieren oder entfernen."
LangString AllUsersRefused ${LANG_FRENCH} "Seul un administrateur peut installer ou supprimer ${PRODUCT} pour tous les utilisateurs de cet ordinateur."
LangString AllUsersRefused ${LANG_SPANISH} "Solo un administrador puede instalar o quitar ${PRODUCT} para todos los usuarios de este equipo."
LangString AllUsersRefused ${LANG_ITALIAN} "Solo un amministratore può installare o rimuovere ${PRODUCT} per tutti gli utenti di questo computer."
LangString AllUsersRefused ${LANG_PORTUGUESEBR} "Somente um administrador pode instalar ou remover o ${PRODUCT} para todos os usuários deste computador."
LangString AllUsersRefused ${LANG_DUTCH} "Alleen een beheerder kan ${PRODUCT} voor alle gebruikers van deze computer installeren of verwijderen."
LangString AllUsersRefused ${LANG_POLISH} "Tylko administrator może zainstalować lub usunąć ${PRODUCT} dla wszystkich użytkowników tego komputera."
LangString AllUsersRefused ${LANG_RUSSIAN} "Только администратор может установить или удалить ${PRODUCT} для всех пользователей этого компьютера."
LangString AllUsersRefused ${LANG_JAPANESE} "${PRODUCT} をこのコンピューターのすべてのユーザー向けにインストールまたは削除できるのは管理者だけです。"
LangString AllUsersRefused ${LANG_SIMPCHINESE} "只有管理员才能为这台计算机的所有用户安装或删除 ${PRODUCT}。"
LangString AllUsersRefused ${LANG_TRADCHINESE} "只有系統管理員才能為這部電腦的所有使用者安裝或移除 ${PRODUCT}。"
LangString AllUsersRefused ${LANG_KOREAN} "관리자만 이 컴퓨터의 모든 사용자를 위해 ${PRODUCT}을(를) 설치하거나 제거할 수 있습니다."

; The folder named with /D=, which every mode keeps; empty when none was named.
Var NamedFolder
; The mode named on the command line (/AllUsers or /CurrentUser, as a package manager names
; the scope it was asked for); empty when none was named.
Var NamedMode

!macro REFUSE_ALL_USERS
  MessageBox MB_OK|MB_ICONSTOP "$(AllUsersRefused)" /SD IDOK
  SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
  Quit
!macroend

; Who may install for all users: an administrator. (Power Users cannot write everything an
; all-users install writes.)
!macro ACCOUNT_TYPE
  UserInfo::GetAccountType
  Pop $MultiUser.Privileges
  ${If} $MultiUser.Privileges != "Admin"
    StrCpy $MultiUser.Privileges "User"
  ${EndIf}
!macroend

Function .onInit
  ; One pass over the process's own command line, in Unicode: /AllUsers or /CurrentUser (the
  ; last one named counts), and the /D= folder. A /D= folder that cannot be used (a path
  ; through a file, say) is replaced by the default before this function runs, without a word,
  ; and $CMDLINE no longer shows it. Who named a folder gets that folder or nothing: compare
  ; with the folder as it was named.
  StrCpy $NamedFolder ""
  StrCpy $5 "" ; the mode named
  System::Call 'kernel32::GetCommandLineW() w .r0'
  StrLen $1 $0
  StrCpy $2 0
  find:
    IntCmp $2 $1 found 0 found
    StrCpy $3 $0 11 $2
    StrCmp $3 " /AllUsers " +2
    StrCmp $3 " /AllUsers" 0 +2
      StrCpy $5 AllUsers
    StrCpy $3 $0 14 $2
    StrCmp $3 " /CurrentUser " +2
    StrCmp $3 " /CurrentUser" 0 +2
      StrCpy $5 CurrentUser
    StrCpy $3 $0 4 $2
    StrCmpS $3 " /D=" 0 next ; the switch is case-sensitive, the folder is not
      IntOp $2 $2 + 4
      StrCpy $4 $0 "" $2 ; /D= is last on the line and takes the rest of it
      StrCpy $NamedFolder $INSTDIR
      StrCmp $4 $INSTDIR found
      StrCmp "$4" "$INSTDIR\" found
      MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$4" /SD IDOK
      SetErrorLevel 267 ; ERROR_DIRECTORY: the folder named is what is wrong
      Quit
    next:
    IntOp $2 $2 + 1
    Goto find
  found:
  StrCpy $NamedMode $5

  !insertmacro ACCOUNT_TYPE
  ; Windows NT 4.0 keeps no classes per user: there the setup installs for all users only.
  ${IfNot} ${AtLeastWin2000}
    StrCpy $5 AllUsers
  ${EndIf}
  ; Neither named: without an administrator's rights, just for this user; with them, the mode
  ; of the install already there (so that an upgrade finds it), else all users.
  ${If} $5 == ""
    StrCpy $5 CurrentUser
    ${If} $MultiUser.Privileges == "Admin"
      ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
      ${If} $1 != ""
      ${OrIf} $2 == ""
        StrCpy $5 AllUsers
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $5 == AllUsers
    ${If} $MultiUser.Privileges != "Admin"
      !insertmacro REFUSE_ALL_USERS
    ${EndIf}
    Call MultiUser.InstallMode.AllUsers
  ${Else}
    Call MultiUser.InstallMode.CurrentUser
  ${EndIf}
FunctionEnd

; Each mode brings its own default folder (or the folder of its install before); a folder
; named with /D= stands in both.
Function KeepNamedFolder
  StrCmp $NamedFolder "" +2
    StrCpy $INSTDIR $NamedFolder
FunctionEnd

; The mode page is not shown where there is no choice (NT 4.0) or the choice was made on the
; command line: who named a mode is not asked again.
Function SkipModePageWithoutChoice
  ${IfNot} ${AtLeastWin2000}
    Abort
  ${EndIf}
  StrCmp $NamedMode "" +2
    Abort
FunctionEnd

; The shell folders and SHCTX below are the chosen mode's: the all-users ones and HKLM, or
; the user's own and HKCU.
; A folder that cannot be made and a file that cannot be written end alike: their causes (no
; rights, a full disk, a file in use) cannot be told apart here.
Section "${PRODUCT}" main
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$INSTDIR" /SD IDOK
    SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
    Abort "$(^ErrorCreating)$INSTDIR"
  ${EndIf}
  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=${LICENSE_NAME}" "${LICENSE}"
  File "/oname=${ICON_NAME}" "${ICON_FILE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    Delete "$INSTDIR\${EXE_NAME}"
    Delete "$INSTDIR\${LICENSE_NAME}"
    Delete "$INSTDIR\${ICON_NAME}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
    Abort "$(^CantWrite)$INSTDIR\${EXE_NAME}"
  ${EndIf}

  ; Started with no file, the launcher opens the screensaver's configuration. Its icon is the
  ; full set's, sharp at every size the Start menu shows it.
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${ICON_NAME}" 0

  ; "Open with": the launcher takes the whole tail as the path, quotes included, so %1 stays
  ; unquoted; Explorer uses this command instead of writing its own "%1". No file type is
  ; taken over.
  WriteRegStr SHCTX "${OPEN_WITH_KEY}" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr SHCTX "${OPEN_WITH_KEY}\shell\open\command" "" '"$INSTDIR\${EXE_NAME}" %1'

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${ICON_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  SectionGetSize ${main} $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "Language" $LANGUAGE
SectionEnd

Function un.onInit
  ; Which install this uninstaller belongs to: the current user's when its entry names this
  ; folder, else the one for all users. Only that install's own pieces are taken away.
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 == $INSTDIR
    SetShellVarContext current
  ${Else}
    SetShellVarContext all
  ${EndIf}
  ; The language the install spoke; an entry without one leaves the choice to the UI language.
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "Language"
  IntCmp $0 0 +2
    StrCpy $LANGUAGE $0
  ; Only an administrator may take away an install for all users. What tells is whether its
  ; entry can be written: a value is written back as it was read, which changes nothing.
  ${If} $1 != $INSTDIR
    ClearErrors
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayName"
    ${IfNot} ${Errors}
      WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" $0
      ${If} ${Errors}
        !insertmacro REFUSE_ALL_USERS
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; Exactly what the setup added. Files the user put in the folder stay, and so does the folder
; then; glimmora.ini holds the user's screensaver settings and is never touched.
Section "Uninstall"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  DeleteRegKey SHCTX "${OPEN_WITH_KEY}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${LICENSE_NAME}"
  Delete "$INSTDIR\${ICON_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
