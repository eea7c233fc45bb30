; Settings shared by the benchmark installers (compiled by bench/run.sh):
;
;   makensis -DTARGET=<target> -DPLUGINS=<dir> -DOUTFILE=<exe> -DSAMPLES=<file> [-DCALLS=n] <script>
;
; TARGET   amd64-unicode (the default) or x86-unicode
; PLUGINS  folder holding Palvex.dll and BenchNoop.dll built for that target
; SAMPLES  Windows path of the text file the installer writes its timings to
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Unicode true
Target ${TARGET}
!addplugindir /${TARGET} "${PLUGINS}"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user
!ifndef CALLS
  !define CALLS 1000
!endif
!ifndef WARMUP
  !define WARMUP 50
!endif

; A timed pair: QueryPerformanceCounter before and after, through the stock System
; plug-in, into $0 and $1, then one line "<case> <t0> <t1>" in the samples file ($9).
; What the pair itself costs (the end of the first System call and the start of the
; second) is measured as the case "empty" and taken off by the analysis.
!macro T0
  System::Call "kernel32::QueryPerformanceCounter(*l .r0)"
!macroend
!macro T1 CASE
  System::Call "kernel32::QueryPerformanceCounter(*l .r1)"
  FileWrite $9 "${CASE} $0 $1$\r$\n"
!macroend

!macro OpenSamples
  FileOpen $9 "${SAMPLES}" w
  System::Call "kernel32::QueryPerformanceFrequency(*l .r0)"
  FileWrite $9 "frequency $0$\r$\n"
!macroend
