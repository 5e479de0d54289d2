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
; An upgrade writes the new files beside the earlier ones under these names, keeps a copy of
; each earlier file aside, and swaps them in only when all are there; the mark says that the
; swap has begun (see SwapInStaged).
!define STAGED ".setup-new"
!define ASIDE ".setup-old"
!define SWAP_MARK "glimlnch-swap.tmp"
; The MSI's UpgradeCode (package/glimlnch.wxs), by which the setup finds the MSI's install.
!define MSI_UPGRADE_CODE "{6B1D2F4E-8C3A-4E5B-9F70-2A1C3D4E5F60}"
; One setup or uninstaller of the product at a time, whoever runs it and in whichever session:
; a mutex in the Global namespace, which the system takes away with the last process that
; holds it, however that process ends.
!define LOCK "Global\GLIMMORA launcher setup"
; How long a setup or uninstaller waits for the one at work before it says so (ms): an
; uninstall that a caller waited for still removes its own program just after it returns.
!define LOCK_WAIT 5000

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
; A mode chosen on the page meets the same version check as one chosen in .onInit.
!define MULTIUSER_PAGE_CUSTOMFUNCTION_LEAVE RefuseDowngrade
; The uninstaller learns its mode from where it is (un.onInit).
!define MULTIUSER_NOUNINSTALL
!include MultiUser.nsh
!include FileFunc.nsh
!include WordFunc.nsh
; The icon at every size Windows asks for, for the setup and the uninstaller alike. The
; launcher carries only its 16-colour 32 and 16; the same set is installed beside it for the
; shortcut and the Add/Remove entry.
!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; A file that cannot be written asks Retry or Cancel: an ignored file would leave two versions
; mixed in one folder.
AllowSkipFiles off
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
; Said when a file in use is left to the next restart.
LangString RestartFinishes ${LANG_ENGLISH} "Some files are in use: they are removed when the computer restarts."
LangString RestartFinishes ${LANG_GERMAN} "Einige Dateien werden verwendet: Sie werden beim Neustart des Computers entfernt."
LangString RestartFinishes ${LANG_FRENCH} "Certains fichiers sont en cours d'utilisation : ils seront supprimés au redémarrage de l'ordinateur."
LangString RestartFinishes ${LANG_SPANISH} "Algunos archivos están en uso: se quitarán cuando se reinicie el equipo."
LangString RestartFinishes ${LANG_ITALIAN} "Alcuni file sono in uso: verranno rimossi al riavvio del computer."
LangString RestartFinishes ${LANG_PORTUGUESEBR} "Alguns arquivos estão em uso: eles serão removidos quando o computador for reiniciado."
LangString RestartFinishes ${LANG_DUTCH} "Sommige bestanden zijn in gebruik: ze worden verwijderd wanneer de computer opnieuw wordt opgestart."
LangString RestartFinishes ${LANG_POLISH} "Niektóre pliki są w użyciu: zostaną usunięte po ponownym uruchomieniu komputera."
LangString RestartFinishes ${LANG_RUSSIAN} "Некоторые файлы используются: они будут удалены при перезагрузке компьютера."
LangString RestartFinishes ${LANG_JAPANESE} "一部のファイルは使用中です。コンピューターの再起動時に削除されます。"
LangString RestartFinishes ${LANG_SIMPCHINESE} "部分文件正在使用中，将在计算机重新启动时删除。"
LangString RestartFinishes ${LANG_TRADCHINESE} "部分檔案正在使用中，將在電腦重新啟動時移除。"
LangString RestartFinishes ${LANG_KOREAN} "일부 파일이 사용 중입니다. 컴퓨터를 다시 시작할 때 제거됩니다."

; What the setup and the uninstaller find there already, each in the setup's languages. $0 is
; the version installed, $1 the MSI's ProductCode, $INSTDIR the uninstaller's folder.
LangString NewerInstalled ${LANG_ENGLISH} "${PRODUCT} $0 is installed, which is newer than this setup's ${VERSION}. Nothing was changed. To install the older version over it, run this setup with /AllowDowngrade."
LangString NewerInstalled ${LANG_GERMAN} "${PRODUCT} $0 ist installiert und neuer als die Version ${VERSION} dieses Setups. Es wurde nichts geändert. Um die ältere Version darüber zu installieren, starten Sie dieses Setup mit /AllowDowngrade."
LangString NewerInstalled ${LANG_FRENCH} "${PRODUCT} $0 est installé, une version plus récente que la version ${VERSION} de ce programme d'installation. Rien n'a été modifié. Pour installer l'ancienne version à sa place, lancez ce programme d'installation avec /AllowDowngrade."
LangString NewerInstalled ${LANG_SPANISH} "${PRODUCT} $0 está instalado y es más reciente que la versión ${VERSION} de este instalador. No se ha cambiado nada. Para instalar la versión anterior en su lugar, ejecute este instalador con /AllowDowngrade."
LangString NewerInstalled ${LANG_ITALIAN} "È installato ${PRODUCT} $0, più recente della versione ${VERSION} di questo programma di installazione. Non è stato modificato nulla. Per installare la versione precedente al suo posto, esegui questo programma di installazione con /AllowDowngrade."
LangString NewerInstalled ${LANG_PORTUGUESEBR} "O ${PRODUCT} $0 está instalado e é mais recente que a versão ${VERSION} deste instalador. Nada foi alterado. Para instalar a versão mais antiga no lugar dela, execute este instalador com /AllowDowngrade."
LangString NewerInstalled ${LANG_DUTCH} "${PRODUCT} $0 is geïnstalleerd, een nieuwere versie dan ${VERSION} van deze installatie. Er is niets gewijzigd. Start deze installatie met /AllowDowngrade om de oudere versie eroverheen te installeren."
LangString NewerInstalled ${LANG_POLISH} "Zainstalowany jest ${PRODUCT} $0, nowszy niż wersja ${VERSION} tego instalatora. Niczego nie zmieniono. Aby zainstalować starszą wersję w jego miejsce, uruchom ten instalator z opcją /AllowDowngrade."
LangString NewerInstalled ${LANG_RUSSIAN} "Установлена версия ${PRODUCT} $0, более новая, чем версия ${VERSION} этой программы установки. Ничего не изменено. Чтобы установить более старую версию вместо неё, запустите эту программу установки с ключом /AllowDowngrade."
LangString NewerInstalled ${LANG_JAPANESE} "このセットアップのバージョン ${VERSION} より新しい ${PRODUCT} $0 がインストールされています。何も変更していません。古いバージョンを上書きでインストールするには、このセットアップを /AllowDowngrade 付きで実行してください。"
LangString NewerInstalled ${LANG_SIMPCHINESE} "已安装 ${PRODUCT} $0，比此安装程序的版本 ${VERSION} 更新。未做任何更改。要用旧版本覆盖安装，请使用 /AllowDowngrade 运行此安装程序。"
LangString NewerInstalled ${LANG_TRADCHINESE} "已安裝 ${PRODUCT} $0，比此安裝程式的版本 ${VERSION} 更新。未做任何變更。若要以舊版本覆蓋安裝，請以 /AllowDowngrade 執行此安裝程式。"
LangString NewerInstalled ${LANG_KOREAN} "이 설치 프로그램의 버전 ${VERSION}보다 최신인 ${PRODUCT} $0이(가) 설치되어 있습니다. 아무것도 변경하지 않았습니다. 이전 버전을 덮어 설치하려면 이 설치 프로그램을 /AllowDowngrade와 함께 실행하십시오."
LangString MsiInstalled ${LANG_ENGLISH} "${PRODUCT} is installed by its Windows Installer package (MSI). Nothing was changed. Remove that install first, from Add/Remove Programs or with msiexec /x $1, or keep using the MSI."
LangString MsiInstalled ${LANG_GERMAN} "${PRODUCT} ist mit seinem Windows Installer-Paket (MSI) installiert. Es wurde nichts geändert. Entfernen Sie diese Installation zuerst aus der Liste der installierten Programme oder mit msiexec /x $1, oder verwenden Sie weiter das MSI."
LangString MsiInstalled ${LANG_FRENCH} "${PRODUCT} est installé par son package Windows Installer (MSI). Rien n'a été modifié. Supprimez d'abord cette installation depuis la liste des programmes installés ou avec msiexec /x $1, ou continuez d'utiliser le MSI."
LangString MsiInstalled ${LANG_SPANISH} "${PRODUCT} está instalado mediante su paquete de Windows Installer (MSI). No se ha cambiado nada. Quite primero esa instalación desde la lista de programas instalados o con msiexec /x $1, o siga usando el MSI."
LangString MsiInstalled ${LANG_ITALIAN} "${PRODUCT} è installato dal suo pacchetto Windows Installer (MSI). Non è stato modificato nulla. Rimuovi prima quell'installazione dall'elenco dei programmi installati o con msiexec /x $1, oppure continua a usare l'MSI."
LangString MsiInstalled ${LANG_PORTUGUESEBR} "O ${PRODUCT} está instalado pelo seu pacote do Windows Installer (MSI). Nada foi alterado. Remova primeiro essa instalação pela lista de programas instalados ou com msiexec /x $1, ou continue usando o MSI."
LangString MsiInstalled ${LANG_DUTCH} "${PRODUCT} is geïnstalleerd met het Windows Installer-pakket (MSI). Er is niets gewijzigd. Verwijder die installatie eerst via de lijst met geïnstalleerde programma's of met msiexec /x $1, of blijf het MSI gebruiken."
LangString MsiInstalled ${LANG_POLISH} "${PRODUCT} jest zainstalowany z pakietu Instalatora Windows (MSI). Niczego nie zmieniono. Najpierw usuń tę instalację z listy zainstalowanych programów lub poleceniem msiexec /x $1 albo nadal używaj pakietu MSI."
LangString MsiInstalled ${LANG_RUSSIAN} "${PRODUCT} установлен из пакета установщика Windows (MSI). Ничего не изменено. Сначала удалите эту установку через список установленных программ или командой msiexec /x $1 либо продолжайте пользоваться MSI."
LangString MsiInstalled ${LANG_JAPANESE} "${PRODUCT} は Windows インストーラー パッケージ (MSI) でインストールされています。何も変更していません。先にインストール済みプログラムの一覧から、または msiexec /x $1 でそのインストールを削除するか、MSI をそのまま使ってください。"
LangString MsiInstalled ${LANG_SIMPCHINESE} "${PRODUCT} 是通过其 Windows Installer 程序包 (MSI) 安装的。未做任何更改。请先从已安装程序列表中或使用 msiexec /x $1 删除该安装，或继续使用 MSI。"
LangString MsiInstalled ${LANG_TRADCHINESE} "${PRODUCT} 是透過其 Windows Installer 套件 (MSI) 安裝的。未做任何變更。請先從已安裝程式清單中或使用 msiexec /x $1 移除該安裝，或繼續使用 MSI。"
LangString MsiInstalled ${LANG_KOREAN} "${PRODUCT}은(는) Windows Installer 패키지(MSI)로 설치되어 있습니다. 아무것도 변경하지 않았습니다. 먼저 설치된 프로그램 목록에서 또는 msiexec /x $1 명령으로 해당 설치를 제거하거나, 계속 MSI를 사용하십시오."
LangString AnotherRunning ${LANG_ENGLISH} "Another setup or uninstaller of ${PRODUCT} is running. Wait until it has finished, then try again."
LangString AnotherRunning ${LANG_GERMAN} "Ein anderes Setup oder Deinstallationsprogramm von ${PRODUCT} läuft gerade. Warten Sie, bis es fertig ist, und versuchen Sie es dann erneut."
LangString AnotherRunning ${LANG_FRENCH} "Un autre programme d'installation ou de désinstallation de ${PRODUCT} est en cours d'exécution. Attendez qu'il soit terminé, puis réessayez."
LangString AnotherRunning ${LANG_SPANISH} "Se está ejecutando otro instalador o desinstalador de ${PRODUCT}. Espere a que termine y vuelva a intentarlo."
LangString AnotherRunning ${LANG_ITALIAN} "È in esecuzione un altro programma di installazione o di disinstallazione di ${PRODUCT}. Attendi che finisca, poi riprova."
LangString AnotherRunning ${LANG_PORTUGUESEBR} "Outro instalador ou desinstalador do ${PRODUCT} está em execução. Aguarde até que termine e tente novamente."
LangString AnotherRunning ${LANG_DUTCH} "Er wordt al een andere installatie of verwijdering van ${PRODUCT} uitgevoerd. Wacht tot die klaar is en probeer het daarna opnieuw."
LangString AnotherRunning ${LANG_POLISH} "Działa już inny instalator lub deinstalator programu ${PRODUCT}. Poczekaj, aż zakończy pracę, i spróbuj ponownie."
LangString AnotherRunning ${LANG_RUSSIAN} "Уже выполняется другая программа установки или удаления ${PRODUCT}. Дождитесь её завершения и повторите попытку."
LangString AnotherRunning ${LANG_JAPANESE} "${PRODUCT} の別のセットアップまたはアンインストーラーが実行中です。終了するまで待ってから、もう一度お試しください。"
LangString AnotherRunning ${LANG_SIMPCHINESE} "${PRODUCT} 的另一个安装程序或卸载程序正在运行。请等待它完成后再试。"
LangString AnotherRunning ${LANG_TRADCHINESE} "${PRODUCT} 的另一個安裝程式或解除安裝程式正在執行。請等它完成後再試一次。"
LangString AnotherRunning ${LANG_KOREAN} "${PRODUCT}의 다른 설치 또는 제거 프로그램이 실행 중입니다. 끝날 때까지 기다린 후 다시 시도하십시오."
LangString NotThisInstall ${LANG_ENGLISH} "No install of ${PRODUCT} is in $INSTDIR, so this uninstaller removes nothing. Remove the install from Add/Remove Programs."
LangString NotThisInstall ${LANG_GERMAN} "In $INSTDIR ist keine Installation von ${PRODUCT}, daher entfernt dieses Deinstallationsprogramm nichts. Entfernen Sie die Installation aus der Liste der installierten Programme."
LangString NotThisInstall ${LANG_FRENCH} "Aucune installation de ${PRODUCT} ne se trouve dans $INSTDIR : ce programme de désinstallation ne supprime donc rien. Supprimez l'installation depuis la liste des programmes installés."
LangString NotThisInstall ${LANG_SPANISH} "No hay ninguna instalación de ${PRODUCT} en $INSTDIR, así que este desinstalador no quita nada. Quite la instalación desde la lista de programas instalados."
LangString NotThisInstall ${LANG_ITALIAN} "In $INSTDIR non c'è alcuna installazione di ${PRODUCT}, quindi questo programma di disinstallazione non rimuove nulla. Rimuovi l'installazione dall'elenco dei programmi installati."
LangString NotThisInstall ${LANG_PORTUGUESEBR} "Não há nenhuma instalação do ${PRODUCT} em $INSTDIR; por isso este desinstalador não remove nada. Remova a instalação pela lista de programas instalados."
LangString NotThisInstall ${LANG_DUTCH} "In $INSTDIR staat geen installatie van ${PRODUCT}, dus dit verwijderprogramma verwijdert niets. Verwijder de installatie via de lijst met geïnstalleerde programma's."
LangString NotThisInstall ${LANG_POLISH} "W folderze $INSTDIR nie ma instalacji programu ${PRODUCT}, więc ten deinstalator niczego nie usuwa. Usuń instalację z listy zainstalowanych programów."
LangString NotThisInstall ${LANG_RUSSIAN} "В папке $INSTDIR нет установки ${PRODUCT}, поэтому эта программа удаления ничего не удаляет. Удалите установку через список установленных программ."
LangString NotThisInstall ${LANG_JAPANESE} "$INSTDIR には ${PRODUCT} のインストールがないため、このアンインストーラーは何も削除しません。インストール済みプログラムの一覧からインストールを削除してください。"
LangString NotThisInstall ${LANG_SIMPCHINESE} "$INSTDIR 中没有 ${PRODUCT} 的安装，因此此卸载程序不删除任何内容。请从已安装程序列表中删除该安装。"
LangString NotThisInstall ${LANG_TRADCHINESE} "$INSTDIR 中沒有 ${PRODUCT} 的安裝，因此此解除安裝程式不會移除任何項目。請從已安裝程式清單中移除該安裝。"
LangString NotThisInstall ${LANG_KOREAN} "$INSTDIR에 ${PRODUCT} 설치가 없으므로 이 제거 프로그램은 아무것도 제거하지 않습니다. 설치된 프로그램 목록에서 설치를 제거하십시오."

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
    StrCpy $3 $0 5 $2
    StrCmpS $3 ' "/D=' 0 +3
      Call QuotedFolder
      Goto found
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
  Call KnowWhatIsThere
FunctionEnd

; A folder named in quotes ("/D=C:\My Tools", as PowerShell and most scripts pass an argument
; with blanks), from the blank at $2 of the command line $0. NSIS sees no /D= there and would
; install into the default folder, so it is taken here, with the checks NSIS makes of its own
; /D= (an absolute path, no character a name cannot hold, no file on the way); a folder that
; fails them is refused with 267, as an unquoted one is.
Function QuotedFolder
  IntOp $R0 $2 + 5
  StrCpy $R1 $0 "" $R0
  ; The closing quote ends the line, but for blanks.
  ${Do}
    StrCpy $R2 $R1 1 -1
    ${If} $R2 != " "
      ${Break}
    ${EndIf}
    StrCpy $R1 $R1 -1
  ${Loop}
  StrCmpS $R2 '"' 0 refuse
  StrCpy $R1 $R1 -1
  StrCpy $R2 $R1 1 -1
  StrCmpS $R2 "\" 0 +2
    StrCpy $R1 $R1 -1
  StrCpy $R2 $R1 2 1
  StrCpy $R3 $R1 2
  StrCmpS $R2 ":\" +2
  StrCmpS $R3 "\\" 0 refuse
  StrLen $R3 $R1
  ${For} $R0 2 $R3
    StrCpy $R2 $R1 1 $R0
    ${If} $R2 == "*"
    ${OrIf} $R2 == "?"
    ${OrIf} $R2 == "<"
    ${OrIf} $R2 == ">"
    ${OrIf} $R2 == "|"
    ${OrIf} $R2 == '"'
    ${OrIf} $R2 == ":"
      Goto refuse
    ${EndIf}
    ${If} $R2 == "\"
    ${OrIf} $R0 == $R3
      StrCpy $R4 $R1 $R0
      ${If} ${FileExists} $R4
      ${AndIfNot} ${FileExists} "$R4\*.*"
        Goto refuse
      ${EndIf}
    ${EndIf}
  ${Next}
  StrCpy $NamedFolder $R1
  StrCpy $INSTDIR $R1
  Return
  refuse:
  MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$R1" /SD IDOK
  SetErrorLevel 267 ; ERROR_DIRECTORY
  Quit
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

; --- An install that finishes, or leaves the earlier one as it was ----------------------------
; The new files are written beside the earlier ones (STAGED), a copy of each earlier file is
; kept aside (ASIDE), and only then is each staged file moved over its earlier one, a rename
; that replaces it whole: the folder holds a working launcher at every moment. A failure
; before the swap removes what was staged; a failure in it moves the copies back. The mark
; (SWAP_MARK) is made once every copy is complete and removed once every file is swapped in,
; so that a run ended from outside is undone by the next one (RecoverFolder): with the mark,
; the copies are moved back; without it, the earlier files were never touched, or the new ones
; are all in place, and what is left of the temporary names goes. A copy that another program
; keeps from being moved back stays with the mark, for the next run.

; The folder the files functions work in.
Var Folder
; The earlier install's folder in this mode, from its Add/Remove entry; empty when none.
Var EarlierFolder
; 1 when this run made the folder.
Var MadeFolder
; One character for each of the four files, in FOR_EACH_FILE's order: 1 where no earlier file
; of that name was there, so that undoing the swap removes the new one.
Var Fresh
; The file that undoing the swap could not move back (held by another program); else empty.
Var NotMovedBack

!macro FOR_EACH_FILE MACRO
  !insertmacro ${MACRO} "${EXE_NAME}" 0
  !insertmacro ${MACRO} "${LICENSE_NAME}" 1
  !insertmacro ${MACRO} "${ICON_NAME}" 2
  !insertmacro ${MACRO} "${UNINSTALLER}" 3
!macroend

; Runs STEP ("aside": copy the earlier file aside; "swap": move the staged file over it) for
; the file $1 of $Folder; where it fails, asks Retry or Cancel, naming the file, in NSIS's own
; words. Answers $0: nonzero when done, 0 when cancelled. A silent run never waits: it cancels.
Function TryStep
  StrCpy $5 "$Folder\$1"
  retry:
  ${If} $2 == aside
    StrCpy $6 "$Folder\$1${ASIDE}"
    System::Call 'kernel32::CopyFileW(w r5, w r6, i 0) i .r0'
  ${Else}
    StrCpy $6 "$Folder\$1${STAGED}"
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    System::Call 'kernel32::MoveFileExW(w r6, w r5, i 9) i .r0'
  ${EndIf}
  IntCmp $0 0 0 done done
  DetailPrint "$(^CantWrite)$5"
  StrCpy $0 $5 ; the text names the file as $0
  MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$(^FileError_NoIgnore)" /SD IDCANCEL IDRETRY retry
  StrCpy $0 0
  done:
FunctionEnd

!macro KEEP_ASIDE NAME INDEX
  ${If} ${FileExists} "$Folder\${NAME}"
    StrCpy $1 "${NAME}"
    StrCpy $2 aside
    Call TryStep
    IntCmp $0 0 failed
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  StrCpy $Fresh "$Fresh$0"
!macroend

!macro SWAP_IN NAME INDEX
  StrCpy $1 "${NAME}"
  StrCpy $2 swap
  Call TryStep
  IntCmp $0 0 failed
!macroend

; Puts the staged files in place of the earlier ones, as above; on failure or Cancel, leaves the
; earlier ones as they were and ends the install with 1603.
Function SwapInStaged
  StrCpy $Fresh ""
  !insertmacro FOR_EACH_FILE KEEP_ASIDE
  ClearErrors
  FileOpen $0 "$Folder\${SWAP_MARK}" w
  IfErrors failed
  FileClose $0
  !insertmacro FOR_EACH_FILE SWAP_IN
  ; Every new file is in place: from here on the earlier ones are not needed.
  SetDetailsPrint none
  Delete "$Folder\${SWAP_MARK}"
  SetDetailsPrint both
  Call DropStaged
  Return
  failed:
  Call UndoSwap
  Call DropStaged
  SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
  Abort "$(^CantWrite)$5"
FunctionEnd

!macro UNDO_SWAP NAME INDEX
  ${If} ${FileExists} "$Folder\${NAME}${STAGED}"
    ; Not swapped: the earlier file is still in its place, and its copy is not needed.
    Delete "$Folder\${NAME}${ASIDE}"
  ${ElseIf} ${FileExists} "$Folder\${NAME}${ASIDE}"
    StrCpy $5 "$Folder\${NAME}${ASIDE}"
    StrCpy $6 "$Folder\${NAME}"
    System::Call 'kernel32::MoveFileExW(w r5, w r6, i 9) i .r0'
    ${If} $0 == 0
      SetDetailsPrint both
      DetailPrint "$(^CantWrite)$6"
      SetDetailsPrint none
      StrCpy $NotMovedBack $6
    ${EndIf}
  ${Else}
    StrCpy $0 $Fresh 1 ${INDEX}
    ${If} $0 == 1
      Delete "$Folder\${NAME}"
    ${EndIf}
  ${EndIf}
!macroend

; Moves back the copies of the earlier files over the new ones swapped in so far, and removes
; a new file that had no earlier one ($Fresh), then the mark. A copy that cannot be moved back
; keeps the mark, and the copies with it, so that the next run moves it back (RecoverFolder).
Function UndoSwap
  StrCpy $NotMovedBack ""
  SetDetailsPrint none
  !insertmacro FOR_EACH_FILE UNDO_SWAP
  StrCmp $NotMovedBack "" 0 +2
    Delete "$Folder\${SWAP_MARK}"
  SetDetailsPrint both
FunctionEnd

!macro DROP_STAGED NAME INDEX
  Delete "$Folder\${NAME}${STAGED}"
  ${IfNot} ${FileExists} "$Folder\${SWAP_MARK}"
    Delete "$Folder\${NAME}${ASIDE}"
  ${EndIf}
!macroend

; Removes the temporary names, and the folder when this run made it and it is empty; the
; copies aside stay while the mark says that they are still to be moved back.
Function DropStaged
  StrCmp $Folder "" done
  SetDetailsPrint none
  !insertmacro FOR_EACH_FILE DROP_STAGED
  SetDetailsPrint both
  StrCmp $MadeFolder 1 0 done
    RMDir "$Folder"
  done:
FunctionEnd

; Undoes the work of a run that was ended from outside in the folder $Folder, or where it had
; swapped in every file, removes what is left of its temporary names.
Function RecoverFolder
  ${If} ${FileExists} "$Folder\${SWAP_MARK}"
    ; Which files had no earlier one is not known now: a new file with no copy aside stays,
    ; whole, and this run writes it again.
    StrCpy $Fresh "0000"
    Call UndoSwap
    ; Still not all back: this run must not copy its files over the copies kept aside.
    ${If} $NotMovedBack != ""
      MessageBox MB_OK|MB_ICONSTOP "$(^CantWrite)$NotMovedBack" /SD IDOK
      SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
      Abort "$(^CantWrite)$NotMovedBack"
    ${EndIf}
  ${EndIf}
  StrCpy $0 $MadeFolder
  StrCpy $MadeFolder ""
  Call DropStaged
  StrCpy $MadeFolder $0
FunctionEnd

; Notes the earlier install's folder and whether this run makes its own, and undoes what a run
; ended from outside left in either.
Function BeginInstall
  ReadRegStr $EarlierFolder SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $MadeFolder ""
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $MadeFolder 1
  ${EndIf}
  ${If} $EarlierFolder != ""
    StrCpy $Folder $EarlierFolder
    Call RecoverFolder
  ${EndIf}
  StrCpy $Folder $INSTDIR
  Call RecoverFolder
FunctionEnd

; What the details say of each file once it is in place: its own name, not its temporary one.
!macro SAY_WRITTEN NAME INDEX
  !if "${NAME}" == "${UNINSTALLER}"
    DetailPrint "$(^CreatedUninstaller)$INSTDIR\${NAME}"
  !else
    DetailPrint "$(^Extract)${NAME}"
  !endif
!macroend

; A File that could not be written ends the section there (Cancel, or a silent run).
Function .onInstFailed
  Call DropStaged
  SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
FunctionEnd

; Folders compared, for the setup and the uninstaller alike.
!macro FOLDERS un
; The path $0 in its long form, without a backslash at its end; as it is where the system gives
; none (a folder that is not there, one longer than the buffer, or Windows NT 4.0).
Function ${un}LongPath
  System::Call 'kernel32::GetLongPathNameW(w r0, w .r2, i ${NSIS_MAX_STRLEN}) i .r1'
  IntCmp $1 0 +3
  IntCmp $1 ${NSIS_MAX_STRLEN} +2 0 +2
    StrCpy $0 $2
  StrCpy $1 $0 "" -1
  StrCmp $1 "\" 0 +2
    StrCpy $0 $0 -1
FunctionEnd

; $0: 1 when the folder $0 names is $INSTDIR, as Windows compares them: in either letter case,
; with or without a backslash at the end, in full or in short form (each made long); else 0.
Function ${un}IsInstallFolder
  StrCmp $0 "" no
  Call ${un}LongPath
  StrCpy $3 $0
  StrCpy $0 $INSTDIR
  Call ${un}LongPath
  StrCmp $0 $3 0 no
    StrCpy $0 1
    Return
  no:
  StrCpy $0 0
FunctionEnd
!macroend
!insertmacro FOLDERS ""
!insertmacro FOLDERS "un."

!macro REMOVE_EARLIER NAME INDEX
  Delete /REBOOTOK "$EarlierFolder\${NAME}"
  Delete "$EarlierFolder\${NAME}${STAGED}"
  Delete "$EarlierFolder\${NAME}${ASIDE}"
!macroend

; An install into another folder than the earlier one's replaces it, as an upgrade does: once
; the new one is complete, the earlier folder's files go (a file in use at the next restart,
; exit code 3010), and the folder with them unless it holds the user's own files.
Function RemoveEarlierFolder
  StrCpy $0 $EarlierFolder
  Call IsInstallFolder
  StrCmp $EarlierFolder "" done
  StrCmp $0 1 done
  IfFileExists "$EarlierFolder\${UNINSTALLER}" 0 done
  !insertmacro FOR_EACH_FILE REMOVE_EARLIER
  Delete "$EarlierFolder\${SWAP_MARK}"
  RMDir "$EarlierFolder"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$EarlierFolder"
    DetailPrint "$(RestartFinishes)"
    SetErrorLevel 3010 ; ERROR_SUCCESS_REBOOT_REQUIRED
  ${EndIf}
  done:
FunctionEnd

; The lock (LOCK), taken for the life of the process or refused: 1618
; (ERROR_INSTALL_ALREADY_RUNNING), as Windows Installer ends a second install. Everyone may
; wait on it, so that an administrator's setup and a user's see the same one; abandoned by a
; process that was ended, it is simply taken.
!macro TAKE_LOCK un
Function ${un}TakeLock
  ; Everyone: SYNCHRONIZE and MUTEX_MODIFY_STATE. (No such descriptor before Windows 2000:
  ; there the creator's default applies.)
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:(A;;0x100001;;;WD)", i 1, *p .r1, p 0) i .r0'
  IntCmp $0 0 0 +2 +2
    StrCpy $1 0
  System::Call '*(i 12, p r1, i 0) p .r2'
  again:
  StrCpy $5 "${LOCK}"
  create:
  System::Call 'kernel32::CreateMutexW(p r2, i 0, w r5) p .r3 ?e'
  Pop $6
  ${If} $3 == 0
  ${AndIf} $6 == 5 ; ERROR_ACCESS_DENIED: made by another account, opened with what everyone may do
    System::Call 'kernel32::OpenMutexW(i 0x100001, i 0, w r5) p .r3'
  ${ElseIf} $3 == 0
  ${AndIf} $5 == "${LOCK}"
    ; No Global namespace (Windows NT 4.0 without Terminal Services): there is only one.
    StrCpy $5 "${LOCK}" "" 7
    Goto create
  ${EndIf}
  IntCmp $3 0 busy
  System::Call 'kernel32::WaitForSingleObject(p r3, i ${LOCK_WAIT}) i .r0'
  ; WAIT_OBJECT_0, or WAIT_ABANDONED from a process that was ended
  IntCmp $0 0 taken
  IntCmp $0 0x80 taken
  System::Call 'kernel32::CloseHandle(p r3)'
  busy:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(AnotherRunning)" /SD IDCANCEL IDRETRY again
  SetErrorLevel 1618 ; ERROR_INSTALL_ALREADY_RUNNING
  Quit
  taken:
  System::Free $2
  IntCmp $1 0 +2
    System::Call 'kernel32::LocalFree(p r1)'
FunctionEnd
!macroend
!insertmacro TAKE_LOCK ""
!insertmacro TAKE_LOCK "un."

; Before anything is written: the lock, then what is installed already.
Function KnowWhatIsThere
  Call TakeLock
  Call RefuseOverMsi
  Call RefuseDowngrade
FunctionEnd

; The MSI's install of this product, in either mode, is the MSI's to change or remove: two
; kinds of install would write the same files, shortcut and "Open with" values, and removing
; either would break the other. 1638 (ERROR_PRODUCT_VERSION), as Windows Installer refuses an
; install of another version of a product that is there. Where there is no Windows Installer,
; there is no MSI's install.
Function RefuseOverMsi
  System::Call 'msi::MsiEnumRelatedProductsW(w "${MSI_UPGRADE_CODE}", i 0, i 0, w .r1) i .r0'
  StrCmp $0 0 0 done
    MessageBox MB_OK|MB_ICONSTOP "$(MsiInstalled)" /SD IDOK
    SetErrorLevel 1638 ; ERROR_PRODUCT_VERSION
    Quit
  done:
FunctionEnd

; A newer version in the chosen mode stays, unless /AllowDowngrade asks for the older one; the
; same version again is a repair. Versions compare as numbers, part by part (1.10.0 > 1.9.0).
Function RefuseDowngrade
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "DisplayVersion"
  StrCmp $0 "" done
  ${VersionCompare} "${VERSION}" "$0" $1
  StrCmp $1 2 0 done
  ClearErrors
  ${GetOptions} $CMDLINE "/AllowDowngrade" $2
  IfErrors 0 done
    MessageBox MB_OK|MB_ICONSTOP "$(NewerInstalled)" /SD IDOK
    SetErrorLevel 1638 ; ERROR_PRODUCT_VERSION
    Quit
  done:
FunctionEnd

; The shell folders and SHCTX below are the chosen mode's: the all-users ones and HKLM, or
; the user's own and HKCU.
; A folder that cannot be made and a file that cannot be written end alike: their causes (no
; rights, a full disk, a file in use) cannot be told apart here.
Section "${PRODUCT}" main
  ClearErrors
  Call BeginInstall
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$INSTDIR" /SD IDOK
    SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
    Abort "$(^ErrorCreating)$INSTDIR"
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; The details name the files, not their temporary names.
  SetDetailsPrint none
  ClearErrors
  File "/oname=${EXE_NAME}${STAGED}" "${EXE}"
  File "/oname=${LICENSE_NAME}${STAGED}" "${LICENSE}"
  File "/oname=${ICON_NAME}${STAGED}" "${ICON_FILE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}${STAGED}"
  SetDetailsPrint both
  ${If} ${Errors}
    Call DropStaged
    SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
    Abort "$(^CantWrite)$INSTDIR"
  ${EndIf}
  Call SwapInStaged
  !insertmacro FOR_EACH_FILE SAY_WRITTEN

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
  ; With _?=, last and unquoted: the caller waits for the removal and gets its exit code (un.WaitForCopy).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}" _?=$INSTDIR'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  SectionGetSize ${main} $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "Language" $LANGUAGE
  Call RemoveEarlierFolder
SectionEnd

; The stored uninstall commands start the uninstaller in its folder with _?=<folder> (NSIS's
; own form for a caller that waits), so that this process is the one the caller waits for. A
; program's file cannot be removed while it runs, so it leaves the work to a copy of itself in
; TEMP, started with the same arguments, and ends with the copy's exit code once the copy has
; removed the rest (below: un.RemoveWaitersProgram). Started elsewhere (the copy itself, or
; NSIS's own copy when the uninstaller is started without _?=), it goes on.
Function un.WaitForCopy
  StrCpy $0 $EXEDIR
  Call un.IsInstallFolder
  StrCmp $0 1 0 done
  InitPluginsDir
  ; Out of the folder being removed.
  SetOutPath "$PLUGINSDIR"
  CopyFiles /SILENT /FILESONLY "$EXEPATH" "$PLUGINSDIR\${UNINSTALLER}"
  Call un.LetOwnFileMove
  ${GetParameters} $R0
  StrCpy $R1 '"$PLUGINSDIR\${UNINSTALLER}" $R0 _?=$INSTDIR'
  ; Started as this process was (its show state), from its own folder.
  System::Alloc 68
  Pop $1
  System::Call 'kernel32::GetStartupInfoW(p r1)'
  System::Alloc 16
  Pop $2
  System::Call 'kernel32::CreateProcessW(p 0, w r11, p 0, p 0, i 0, i 0, p 0, w "$PLUGINSDIR", p r1, p r2) i .r0'
  System::Call '*$2(p .r3, p .r4)'
  System::Free $1
  System::Free $2
  ${If} $0 == 0
    MessageBox MB_OK|MB_ICONSTOP "$(^ErrorCreating)$PLUGINSDIR\${UNINSTALLER}" /SD IDOK
    SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
    Quit
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r4)'
  ; Until the copy ends, or hands over its exit code before it removes this program.
  StrCpy $5 ""
  ${Do}
    System::Call 'kernel32::WaitForSingleObject(p r3, i 100) i .r0'
    ${If} $0 == 0
      System::Call 'kernel32::GetExitCodeProcess(p r3, *i .r5)'
    ${ElseIf} ${FileExists} "$PLUGINSDIR\exit-code.txt"
      FileOpen $0 "$PLUGINSDIR\exit-code.txt" r
      FileRead $0 $5
      FileClose $0
    ${EndIf}
  ${LoopUntil} $5 != ""
  System::Call 'kernel32::CloseHandle(p r3)'
  SetErrorLevel $5
  Quit
  done:
FunctionEnd

; NSIS reads this program's file through a handle that lets no one rename the file, kept open for
; the life of the process. Here that handle is closed, so that the copy can move this program's
; file out of the folder while it waits (un.RemoveWaitersProgram). Nothing of the file is read
; after this: the plugin is unpacked already and the copy made. The handle is told from others
; by the file's identity (its volume's serial number and its index), read through a handle of
; this function's own; where it is not found, nothing changes, and the file goes once this
; program has ended.
Function un.LetOwnFileMove
  ; GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING
  System::Call 'kernel32::CreateFileW(w "$EXEPATH", i 0x80000000, i 5, p 0, i 3, i 0, p 0) p .r6'
  IntCmp $6 -1 done
  ; BY_HANDLE_FILE_INFORMATION
  System::Alloc 52
  Pop $7
  System::Call 'kernel32::GetFileInformationByHandle(p r6, p r7) i .r0'
  System::Call '*$7(i, i, i, i, i, i, i, i .r1, i, i, i, i .r2, i .r3)'
  ; Not told: no handle is taken for it.
  StrCpy $5 0x1000
  IntCmp $0 0 +2
    StrCpy $5 4
  ${DoWhile} $5 < 0x1000
    ${If} $5 != $6
      System::Call 'kernel32::GetFileType(p r5) i .r0'
      ${If} $0 == 1 ; FILE_TYPE_DISK
        System::Call 'kernel32::GetFileInformationByHandle(p r5, p r7) i .r0'
        System::Call '*$7(i, i, i, i, i, i, i, i .r8, i, i, i, i .r9, i .R9)'
        ${If} $0 != 0
        ${AndIf} "$8 $9 $R9" == "$1 $2 $3"
          ${Break}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $5 $5 + 4
  ${Loop}
  System::Free $7
  ${If} $5 < 0x1000
    System::Call 'kernel32::CloseHandle(p r5)'
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r6)'
  done:
FunctionEnd

; After a removal: where the uninstaller in the folder is still there, it is the program of a
; caller that waits for this copy (un.WaitForCopy), or of NSIS's own start of this copy, which
; is ending. A running program's file cannot be removed, but it can be renamed: it is moved
; beside this copy, in TEMP, and the folder goes before the caller hears the exit code. Where
; TEMP is on another drive, it stays in the folder until its program has ended. Either way it
; goes once that has ended. The copy of the uninstaller in TEMP, which cannot remove itself,
; goes at the next restart, as NSIS's own copy does.
Function un.RemoveWaitersProgram
  ; Never this program itself (un.WaitForCopy hands every run in the folder to a copy; kept as a guard).
  StrCpy $0 $EXEDIR
  Call un.IsInstallFolder
  StrCmp $0 1 done
  IfFileExists "$INSTDIR\${UNINSTALLER}" 0 own
  StrCpy $6 "$EXEDIR\waiting-${UNINSTALLER}"
  Delete $6
  ; No copy across drives: that would leave the file in both places.
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${UNINSTALLER}", w r6, i 0) i .r0'
  ${If} $0 == 0
    StrCpy $6 "$INSTDIR\${UNINSTALLER}"
  ${EndIf}
  RMDir "$INSTDIR"
  GetErrorLevel $0
  IntCmp $0 -1 0 +2 +2
    StrCpy $0 0
  ; Whole or not at all: written aside, then renamed.
  FileOpen $1 "$EXEDIR\exit-code.part" w
  FileWrite $1 $0
  FileClose $1
  Rename "$EXEDIR\exit-code.part" "$EXEDIR\exit-code.txt"
  StrCpy $2 0
  ${Do}
    Delete $6
    ${IfNot} ${FileExists} $6
    ${OrIf} $2 >= 600
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${Loop}
  Delete "$EXEDIR\exit-code.txt"
  ; Still held after a minute (by someone else): at the next restart, not never.
  Delete /REBOOTOK $6
  RMDir "$INSTDIR"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$INSTDIR"
  ${EndIf}
  own:
  System::Call 'kernel32::MoveFileExW(w "$EXEPATH", p 0, i 4)' ; MOVEFILE_DELAY_UNTIL_REBOOT
  System::Call 'kernel32::MoveFileExW(w "$EXEDIR", p 0, i 4)'
  done:
FunctionEnd

Function un.onUninstSuccess
  Call un.RemoveWaitersProgram
FunctionEnd

; Which install this uninstaller belongs to: the one whose Add/Remove entry names its folder,
; the current user's first. Run from any other folder (a copy, an old folder), it belongs to
; none: it removes nothing and ends with 1605 (ERROR_UNKNOWN_PRODUCT), as Windows Installer
; does for a product that is not installed.
Var UninstallFor
Function un.OwnInstall
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  Call un.IsInstallFolder
  ${If} $0 == 1
    SetShellVarContext current
    StrCpy $UninstallFor current
    Return
  ${EndIf}
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  Call un.IsInstallFolder
  ${If} $0 == 1
    SetShellVarContext all
    StrCpy $UninstallFor all
    Return
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "$(NotThisInstall)" /SD IDOK
  SetErrorLevel 1605 ; ERROR_UNKNOWN_PRODUCT
  Quit
FunctionEnd

Function un.onInit
  Call un.WaitForCopy
  Call un.TakeLock
  Call un.OwnInstall
  ; The language the install spoke; an entry without one leaves the choice to the UI language.
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "Language"
  IntCmp $0 0 +2
    StrCpy $LANGUAGE $0
  ; Only an administrator may take away an install for all users. What tells is whether its
  ; entry can be written: a value is written back as it was read, which changes nothing.
  ${If} $UninstallFor == all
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

; A file in use cannot be moved aside; it is left to the next restart right away, before
; anything else is removed, where that can be done. The uninstaller in the folder is not among
; them: it is the program of the caller that waits for this copy (or of NSIS's own start of
; it, ending), and goes last, once that has ended (un.RemoveWaitersProgram).
!macro UN_MOVE_ASIDE NAME INDEX
  !if "${NAME}" != "${UNINSTALLER}"
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    StrCpy $5 "$INSTDIR\${NAME}"
    Delete "$INSTDIR\${NAME}${ASIDE}"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}${ASIDE}"
    ${If} ${Errors}
      ClearErrors
      Delete /REBOOTOK "$INSTDIR\${NAME}"
      IfErrors busy
    ${EndIf}
  ${EndIf}
  !endif
!macroend

!macro UN_MOVE_BACK NAME INDEX
  ${If} ${FileExists} "$INSTDIR\${NAME}${ASIDE}"
  ${AndIfNot} ${FileExists} "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}${ASIDE}" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

; Before anything is removed, every file is moved aside (a rename, which fails while the file
; is in use), or else left to the next restart. Where neither can be done (a standard user:
; Windows keeps that list for the whole machine, and only an administrator may add to it), a
; file in use would stay behind with nothing to remove it: the uninstall asks Retry or Cancel,
; naming it, and Cancel (a silent run cancels) moves the others back and ends with 1603, the
; install whole and still registered.
Function un.FreeFiles
  retry:
  ; The details name each file once, as it is removed (un.RemoveFiles).
  SetDetailsPrint none
  !insertmacro FOR_EACH_FILE UN_MOVE_ASIDE
  SetDetailsPrint both
  Return
  busy:
  StrCpy $4 $5
  !insertmacro FOR_EACH_FILE UN_MOVE_BACK
  SetDetailsPrint both
  StrCpy $0 $4 ; the text names the file as $0
  MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$(^FileError_NoIgnore)" /SD IDCANCEL IDRETRY retry
  SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
  Abort "$(^CantWrite)$4"
FunctionEnd

!macro UN_REMOVE NAME INDEX
  !if "${NAME}" == "${UNINSTALLER}"
    ; Where its program has ended already; else un.RemoveWaitersProgram removes it.
    Delete "$INSTDIR\${NAME}"
  !else
    Delete /REBOOTOK "$INSTDIR\${NAME}"
  !endif
  ${If} ${FileExists} "$INSTDIR\${NAME}${ASIDE}"
    SetDetailsPrint none
    Delete /REBOOTOK "$INSTDIR\${NAME}${ASIDE}"
    SetDetailsPrint both
    ${If} ${FileExists} "$INSTDIR\${NAME}${ASIDE}"
      DetailPrint "$(^DeleteOnReboot)$INSTDIR\${NAME}"
    ${Else}
      DetailPrint "$(^Delete)$INSTDIR\${NAME}"
    ${EndIf}
  ${EndIf}
  SetDetailsPrint none
  Delete "$INSTDIR\${NAME}${STAGED}"
  SetDetailsPrint both
!macroend

!macro UN_LEFT NAME INDEX
  !if "${NAME}" != "${UNINSTALLER}"
    IfFileExists "$INSTDIR\${NAME}" left
  !endif
  IfFileExists "$INSTDIR\${NAME}${ASIDE}" left
!macroend

; A file in use goes at the next restart, and so does the folder then; the uninstall says so,
; and ends with 3010 (ERROR_SUCCESS_REBOOT_REQUIRED), as Windows Installer does. A file that
; could neither be removed nor left to the restart (taken in use after un.FreeFiles let it go)
; ends it with 1603: never 0 with a file left.
Function un.RemoveFiles
  !insertmacro FOR_EACH_FILE UN_REMOVE
  Delete "$INSTDIR\${SWAP_MARK}"
  RMDir "$INSTDIR"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$INSTDIR"
    DetailPrint "$(RestartFinishes)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(RestartFinishes)" /SD IDOK
    SetErrorLevel 3010 ; ERROR_SUCCESS_REBOOT_REQUIRED
    Return
  ${EndIf}
  !insertmacro FOR_EACH_FILE UN_LEFT
  Return
  left:
  SetErrorLevel 1603 ; ERROR_INSTALL_FAILURE
FunctionEnd

; Exactly what the setup added. Files the user put in the folder stay, and so does the folder
; then; glimmora.ini holds the user's screensaver settings and is never touched.
Section "Uninstall"
  Call un.FreeFiles
  Delete "$SMPROGRAMS\${SHORTCUT}"
  DeleteRegKey SHCTX "${OPEN_WITH_KEY}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Call un.RemoveFiles
SectionEnd
