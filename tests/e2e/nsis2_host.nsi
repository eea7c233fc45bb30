; A host that unloads the plug-in after every call and offers no unload callback, as an
; NSIS 2 installer before 2.42 does for a call without /NOUNLOAD, and as any installer,
; Unicode ones too, does when it calls the plug-in through the System plug-in's "?u"
; option. NSIS 3 always offers the callback to its own plug-in calls, so this installer
; makes each call itself through the System plug-in, the way such a host's call runs:
;   - the library is looked up with GetModuleHandle and loaded only when that finds
;     nothing, and released with FreeLibrary after the call (System's "?u" option);
;   - the arguments are a string stack of its own, items of GlobalAlloc memory holding
;     the installer's text, the first argument on top; System's "&t" is the installer's
;     own character, so the text is narrow in an ANSI installer (x86-ansi) and UTF-16 in
;     a Unicode one (x86-unicode, amd64-unicode), as the plug-in of each package reads it;
;   - the fifth argument holds the installer flags of those versions, whose slot for
;     the plug-in API version holds 0 (no callback to register).
; The same five reports as with_wait.nsi, then WaitThread. Expected: with_wait.expect.
Name "Palvex e2e: host that unloads after every call"
!include "${__FILEDIR__}/common.nsh"
!ifndef PALVEX_PLUGINS
  !error "define PALVEX_PLUGINS: this installer carries Palvex.dll as a file"
!endif

Var Extra   ; the fifth argument
Var Flags   ; the installer flags it points to

; Pushes TEXT onto the string stack whose top item's address is in $8: the link, then
; the text in a buffer of the installer's string size, in its own characters.
!macro Nsis2Push TEXT
  StrCpy $0 `${TEXT}`
  System::Call "*(p r8, &t${NSIS_MAX_STRLEN} r0) p.r8"
!macroend

; Calls FUNCTION of the plug-in with the stack in $8 (0: empty); its result goes to $4.
!macro Nsis2Call FUNCTION
  System::Call "*(p r8) p.r9"   ; the stack's top, where the plug-in pops from
  System::Call `"$PLUGINSDIR\Palvex.dll"::${FUNCTION}(p 0, i ${NSIS_MAX_STRLEN}, p 0, p r9, p $Extra) i.r4 ?cu`
  System::Call "*$9(p .r8)"
  System::Free $9
  StrCmp $4 "1" +2
    SetErrorLevel 3   ; the plug-in refused or could not be called: the case fails
!macroend

!macro Nsis2AddStatistic TYPE OPER GAME TIME RESULT ERROR SOURCE
  StrCpy $8 0
  !insertmacro Nsis2Push `${SOURCE}`
  !insertmacro Nsis2Push `${ERROR}`
  !insertmacro Nsis2Push `${RESULT}`
  !insertmacro Nsis2Push `${TIME}`
  !insertmacro Nsis2Push `${GAME}`
  !insertmacro Nsis2Push `${OPER}`
  !insertmacro Nsis2Push `${TYPE}`
  !insertmacro Nsis2Call AddStatistic
  StrCmp $8 "0" +2
    SetErrorLevel 4   ; an argument was left on the stack
!macroend

Section
  InitPluginsDir
  File "/oname=$PLUGINSDIR\Palvex.dll" "${PALVEX_PLUGINS}/${TARGET}/Palvex.dll"
  ; autoclose, all_user_var, exec_error, abort, exec_reboot, reboot_called, cur_insttype,
  ; insttype_changed (the later plug-in API version), silent, instdir_error, rtl, errlvl
  System::Call "*(i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 1, i 0, i 0, i 0, i 0, i 0) p.s"
  Pop $Flags
  System::Call "*(p $Flags, p 0, p 0) p.s"
  Pop $Extra

  ;                           type  oper id  game id  time          result  error          source
  !insertmacro Nsis2AddStatistic "1"   "1001"   "2001"   "1718000000"  "0"     "0"            "7"
  !insertmacro Nsis2AddStatistic "2"   "1002"   "2001"   "1718000042"  "0"     "0"            "7"
  !insertmacro Nsis2AddStatistic "3"   "1003"   "2001"   "1718000107"  "1"     "-5"           "7"
  !insertmacro Nsis2AddStatistic "4"   "1004"   "-1"     "2147483647"  "-1"    "-2147483648"  "0"
  !insertmacro Nsis2AddStatistic "5"   "1005"   "2001"   "1718000200"  "0"     "0"            "7"
  StrCpy $8 0
  !insertmacro Nsis2Call WaitThread

  System::Free $Extra
  System::Free $Flags
SectionEnd
