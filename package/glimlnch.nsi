; Setup program for the GLIMMORA screensaver launcher.
;
;   makensis -DVERSION=1.0.0 -DEXE=path\to\glimlnch.exe -DOUTFILE=setup.exe [-DSIGNER=script] glimlnch.nsi
;
; Installs glimlnch.exe for all users, with a Start-menu shortcut, an "Open with" entry and an
; Add/Remove Programs entry; the uninstaller takes away exactly these. SIGNER, when given, is
; run as `SIGNER FILE` on the uninstaller to sign it in place before it is packed; with
; UNINSTALLER_COPY too, the signed uninstaller is also copied there.
;
; It never runs the launcher: run elevated, the launcher would write the Windows directory's
; real glimmora.ini, while the user's own runs read and write the virtualised copy in the
; user's store, and the two would drift apart.

!ifndef VERSION | EXE | OUTFILE
  !error "VERSION, EXE and OUTFILE must be defined"
!endif

; A Unicode setup: every folder and path it reads, makes, writes or compares is exact, whatever
; letters the code page has. That needs the NT family (Windows NT 4.0 and later); the zip is
; for Windows 95, 98 and Me.
Unicode true
SetCompressor /SOLID lzma
; Same sources, same setup file: no file times stored.
SetDateSave off
RequestExecutionLevel admin
ManifestSupportedOS all
XPStyle on

!include MUI2.nsh
; The launcher's own small icon, for the setup and the uninstaller alike.
!define MUI_ICON "${__FILEDIR__}\..\res\glimlnch.ico"
!define MUI_UNICON "${__FILEDIR__}\..\res\glimlnch.ico"

!define PRODUCT "GLIMMORA launcher"
!define PUBLISHER "GLIMMORA Software"
!define EXE_NAME "glimlnch.exe"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "GLIMMORA Settings.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\glimlnch"
!define OPEN_WITH_KEY "Software\Classes\Applications\${EXE_NAME}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\GLIMMORA"
; An upgrade goes where the last install went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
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

!ifdef SIGNER
  !uninstfinalize '"${SIGNER}" "%1"' = 0
  !ifdef UNINSTALLER_COPY
    !uninstfinalize 'cp "%1" "${UNINSTALLER_COPY}"' = 0
  !endif
!endif

; Modern UI pages. The setup never runs the launcher (see above), so no page offers to.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The setup speaks the language of the user's Windows, chosen from its UI language without a
; dialog; English, the first, where none of these fits. Every text comes from NSIS's own
; language files. The uninstaller speaks the language the install used, which the Add/Remove
; entry keeps as its Language value. Names (the shortcut, the Add/Remove entry, the registry
; keys) are the same in every language, so that an upgrade and an uninstall find them.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Dutch"
!insertmacro MUI_LANGUAGE "Polish"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "Korean"

Function .onInit
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  StrCmp $0 "Admin" +4
    ; NSIS's language files have no text for this one: it stays in English.
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is installed for all users: run the setup as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit

  ; A /D= folder that cannot be used (a path through a file, say) is replaced by the default
  ; before this function runs, without a word, and $CMDLINE no longer shows it. Who named a
  ; folder gets that folder or nothing: compare with the process's own command line, in
  ; Unicode, as the folder was named.
  System::Call 'kernel32::GetCommandLineW() w .r0'
  StrLen $1 $0
  StrCpy $2 0
  find:
    IntCmp $2 $1 done 0 done
    StrCpy $3 $0 4 $2
    StrCmpS $3 " /D=" 0 next ; the switch is case-sensitive, the folder is not
      IntOp $2 $2 + 4
      StrCpy $4 $0 "" $2 ; /D= is last on the line and takes the rest of it
      StrCmp $4 $INSTDIR done
      StrCmp "$4" "$INSTDIR\" done
      MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$4" /SD IDOK
      SetErrorLevel 2
      Quit
    next:
    IntOp $2 $2 + 1
    Goto find
  done:
FunctionEnd

Section "${PRODUCT}" main
  SetShellVarContext all
  ClearErrors
  CreateDirectory "$INSTDIR"
  IfFileExists "$INSTDIR\*.*" +3
    MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$INSTDIR" /SD IDOK
    Abort "$(^ErrorCreating)$INSTDIR"
  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  IfErrors 0 +5
    Delete "$INSTDIR\${EXE_NAME}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    Abort "$(^CantWrite)$INSTDIR\${EXE_NAME}"

  ; Started with no file, the launcher opens the screensaver's configuration.
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  ; "Open with": the launcher takes the whole tail as the path, quotes included, so %1 stays
  ; unquoted; Explorer uses this command instead of writing its own "%1". No file type is
  ; taken over.
  WriteRegStr HKLM "${OPEN_WITH_KEY}" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr HKLM "${OPEN_WITH_KEY}\shell\open\command" "" '"$INSTDIR\${EXE_NAME}" %1'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  SectionGetSize ${main} $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "Language" $LANGUAGE
SectionEnd

Function un.onInit
  SetShellVarContext all
  ; The language the install spoke; an entry without one leaves the choice to the UI language.
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "Language"
  IntCmp $0 0 +2
    StrCpy $LANGUAGE $0
FunctionEnd

; Exactly what the setup added. Files the user put in the folder stay, and so does the folder
; then; glimmora.ini holds the user's screensaver settings and is never touched.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${SHORTCUT}"
  DeleteRegKey HKLM "${OPEN_WITH_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
