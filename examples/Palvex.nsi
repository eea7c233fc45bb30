; Palvex example: report the steps of an installation to the statistics server.
;
; Build (the plug-in installed in NSIS's own Plugins folders):
;   makensis Palvex.nsi
; or straight from an unpacked Palvex package, for any of its three targets:
;   makensis -DPALVEX_PLUGINS=<package>/Plugins Palvex.nsi                          (x86-unicode)
;   makensis -DPALVEX_PLUGINS=<package>/Plugins -DTARGET=amd64-unicode Palvex.nsi   (64-bit)
;   makensis -DPALVEX_PLUGINS=<package>/Plugins -DTARGET=x86-ansi Palvex.nsi        (ANSI)
; makensis takes Palvex.dll from the Plugins folder named after the target: x86-unicode
; and amd64-unicode for Unicode installers, x86-ansi for ANSI ones (`Unicode false`).
; Run it silently: PalvexExample.exe /S
;
; Palvex::AddStatistic takes seven numbers, each as a text, in this order:
;   operation type, operation id, game id, operation time, result, error code, source id
; It queues one report and returns at once; a background thread sends it. A call
; whose operation type or operation id is empty sends nothing. Nothing is pushed
; back onto the stack.
; Palvex::WaitThread lets the queued reports go out (for at most about 30
; seconds) before the installer goes on; call it after the last report.

!ifndef TARGET
  !define TARGET x86-unicode
!endif
!if "${TARGET}" == "x86-ansi"
  Unicode false   ; an ANSI installer: uses Plugins/x86-ansi/Palvex.dll
!else
  Unicode true
!endif
Target ${TARGET}
!ifdef PALVEX_PLUGINS
  !addplugindir /${TARGET} "${PALVEX_PLUGINS}/${TARGET}"
!endif
!ifndef OUTFILE
  !define OUTFILE "PalvexExample.exe"
!endif

Name "Palvex Example"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent

; Values this installer reports with. Operation types and ids are whatever your
; statistics server expects; these are made up for the example.
!define GAME_ID        "2001"   ; the product being installed
!define SOURCE_ID      "7"      ; where the installer was downloaded from
!define OP_START       "1"      ; operation types
!define OP_COPY        "2"
!define OP_FINISH      "3"

Section "Install"
  ; Installation started. The operation time is yours to choose; here a fixed
  ; date and time (seconds since 1970) keeps the example's output the same on
  ; every run.
  Palvex::AddStatistic "${OP_START}" "1001" "${GAME_ID}" "1718000000" "0" "0" "${SOURCE_ID}"

  ; ... install files here ...
  StrCpy $0 "0"        ; result of the step: 0 for success
  StrCpy $1 "0"        ; its error code
  Palvex::AddStatistic "${OP_COPY}" "1002" "${GAME_ID}" "1718000042" $0 $1 "${SOURCE_ID}"

  ; A step that failed: result 1 and a negative error code.
  Palvex::AddStatistic "${OP_COPY}" "1003" "${GAME_ID}" "1718000057" "1" "-5" "${SOURCE_ID}"

  Palvex::AddStatistic "${OP_FINISH}" "1004" "${GAME_ID}" "1718000107" "0" "0" "${SOURCE_ID}"

  ; No more reports: let the queue drain before the installer exits.
  Palvex::WaitThread
SectionEnd
