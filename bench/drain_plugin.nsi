; Drain: COUNT reports queued at once, then WaitThread, against a collector that answers
; after 5 ms. Writes the system time just before the first AddStatistic (to be set
; against the collector's arrival times) and QueryPerformanceCounter readings before the
; first call, after the last call and after WaitThread. A refused call first loads the
; plug-in (the attach notification obtains the machine identifier, measured on its own
; elsewhere), so that the drain starts with the library loaded and no worker running.
Name "Palvex bench: drain"
!include "${__FILEDIR__}/addstat_common.nsh"
!ifndef COUNT
  !define COUNT 200
!endif

Section
  !insertmacro OpenSamples
  Palvex::AddStatistic "" "" "" "" "" "" ""
  StrCpy $8 0
  System::Call "kernel32::GetSystemTimePreciseAsFileTime(*l .r2)"
  System::Call "kernel32::QueryPerformanceCounter(*l .r0)"
round:
  IntOp $8 $8 + 1
  IntOp $6 $8 + 1000
  Palvex::AddStatistic "3" "$6" "2001" "1718000000" "0" "0" "7"
  IntCmp $8 ${COUNT} 0 round 0
  System::Call "kernel32::QueryPerformanceCounter(*l .r1)"
  Palvex::WaitThread
  System::Call "kernel32::QueryPerformanceCounter(*l .r3)"
  FileWrite $9 "start_filetime $2$\r$\n"
  FileWrite $9 "qpc $0 $1 $3$\r$\n"
  FileWrite $9 "end$\r$\n"
  FileClose $9
SectionEnd
