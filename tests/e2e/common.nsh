; Settings shared by the end-to-end installers. Each is compiled by tools/e2e/e2e.py:
;
;   makensis -DTARGET=amd64-unicode -DPALVEX_PLUGINS=<dir> -DOUTFILE=<exe> <script>
;
; TARGET          x86-unicode (default), amd64-unicode or x86-ansi (an ANSI installer,
;                 `Unicode false`, built on makensis's x86-ansi stubs)
; PALVEX_PLUGINS  a folder laid out like the distribution's Plugins folder:
;                 <dir>/x86-unicode/Palvex.dll, <dir>/amd64-unicode/Palvex.dll,
;                 <dir>/x86-ansi/Palvex.dll
; OUTFILE         where the installer goes
;
; Silent, installs nothing, needs no rights: run with /S.
!ifndef TARGET
  !define TARGET x86-unicode
!endif
!if "${TARGET}" == "x86-ansi"
  Unicode false
!else
  Unicode true
!endif
Target ${TARGET}
!ifdef PALVEX_PLUGINS
  !addplugindir /${TARGET} "${PALVEX_PLUGINS}/${TARGET}"
!endif
!ifndef OUTFILE
  !error "define OUTFILE (makensis -DOUTFILE=...)"
!endif
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user
