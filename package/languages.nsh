; The setup's thirteen languages, in the order the setup tries them, English first (it speaks
; English where none fits): NSIS's name for each, and its locale as the package managers'
; manifests name it, whose POSIX form (de-DE: de_DE.UTF-8) makes it Wine's UI language. The one
; list of them: glimlnch.nsi includes it, and scripts/manifests, the manifests' check, the
; pages' test and the classic root's locales read it (tests/wine/checkout.py).
!insertmacro LANGUAGE "English" en-US
!insertmacro LANGUAGE "German" de-DE
!insertmacro LANGUAGE "French" fr-FR
!insertmacro LANGUAGE "Spanish" es-ES
!insertmacro LANGUAGE "Italian" it-IT
!insertmacro LANGUAGE "PortugueseBR" pt-BR
!insertmacro LANGUAGE "Dutch" nl-NL
!insertmacro LANGUAGE "Polish" pl-PL
!insertmacro LANGUAGE "Russian" ru-RU
!insertmacro LANGUAGE "Japanese" ja-JP
!insertmacro LANGUAGE "SimpChinese" zh-CN
!insertmacro LANGUAGE "TradChinese" zh-TW
!insertmacro LANGUAGE "Korean" ko-KR
