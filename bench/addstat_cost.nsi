; Installer-thread cost of Palvex::AddStatistic beside the floor the design sets for it
; and beside the synchronous way (one WinINet GET per report on the installer's thread).
; Run with the collector on port 80 stalled: the worker sends the first report and then
; waits for an answer that never comes, so every timed call only queues. The synchronous
; reports go to a second collector that answers after 50 ms, on the port written in the
; file SYNCPORT (the plug-in's own port 80 is taken by the stalled one).
;
; Every round times, in this order (each case between two QueryPerformanceCounter calls):
;   empty      nothing (the cost of the timed pair, taken off every other case)
;   noop7      BenchNoop::Pop7 with the same seven arguments: one plug-in call that pops
;              and releases seven items and does nothing else
;   sysfree    System::Free 0, a stock plug-in function that pops one item and frees a
;              null pointer (reference for the plug-in call alone)
;   strlenA    System::Call lstrlenW on AddStatistic's debug line
;   odsA       System::Call OutputDebugStringW on that line
;   strlenB    System::Call lstrlenW on QueueReport's debug line
;   odsB       System::Call OutputDebugStringW on that line
;   ods2       BenchNoop::Pop7Ods2: the plug-in call and the two debug lines written from
;              inside a plug-in function, as AddStatistic writes them
;   ods2set    BenchNoop::Pop7Ods2Set: the same and SetEvent (how QueueReport wakes the worker)
;   addstat    Palvex::AddStatistic
; odsA - strlenA and odsB - strlenB are the two debug-output calls alone (System's own
; work on a call with one text argument cancels out). Every SYNC_EVERY-th round also
; times "sync": one report the synchronous way.
;
; Before the rounds: "load", a refused AddStatistic (empty arguments), which makes NSIS
; extract and load Palvex.dll (its attach notification obtains the machine identifier)
; and queues nothing; then "first", the first accepted call, which starts the worker.
Name "Palvex bench: AddStatistic cost"
!include "${__FILEDIR__}/addstat_common.nsh"
!ifndef SYNC_EVERY
  !define SYNC_EVERY 10
!endif

; The report URL's text around the operation id, as the plug-in writes it (field12 holds
; a 32-digit machine identifier).
!define URL_HEAD "/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field1=-1&field2=-1&field3=-1&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1&field9=-1&field10=-1&field11=-1&field12=0123456789abcdef0123456789abcdef&field13=-1&field14=-1&field15=-1&field16=-1&field17=-1&field18=-1&field19=2001&field20=-1&field21=-1&field22=7&field23=-1&field24=40018&field25=2015032501&field26=8&field27="
!define URL_TAIL "&field28=0&field29=1718000000&field30=0&field31=-1&field32=-1&field33=&field34=&field35=-1&field36=-1&field37=-1&field38=-1&field39=-1&field40=-1&field41=-1"

Section
  !insertmacro OpenSamples
  FileOpen $R0 "${SYNCPORT}" r
  FileRead $R0 $R1
  FileClose $R0
  IntOp $R1 $R1 + 0
  FileWrite $9 "sync-port $R1$\r$\n"

  !insertmacro T0
  Palvex::AddStatistic "" "" "" "" "" "" ""
  !insertmacro T1 load
  !insertmacro T0
  Palvex::AddStatistic "1" "1" "2001" "1718000000" "0" "0" "7"
  !insertmacro T1 first
  StrCpy $8 0
  IntOp $7 ${CALLS} + ${WARMUP}
round:
  IntOp $8 $8 + 1
  IntOp $6 $8 + 1000
  StrCpy $4 "Palvex:: szOperType:1, szOperID:$6, szGameID:2001, szOpertime:1718000000, szRet:0, szErrorcode:0, szSourceID:7"
  StrCpy $5 "Palvex::nTaskType:1, nOperID:$6, nGameID:2001, nOperTime:1718000000, nRet:0, nErrcode:0, nSourceID:7"
  StrCpy $3 ""
  IntCmp $8 ${WARMUP} 0 0 +2
    StrCpy $3 "warm-"

  !insertmacro T0
  !insertmacro T1 $3empty

  !insertmacro T0
  BenchNoop::Pop7 "1" "$6" "2001" "1718000000" "0" "0" "7"
  !insertmacro T1 $3noop7

  !insertmacro T0
  System::Free 0
  !insertmacro T1 $3sysfree

  !insertmacro T0
  System::Call "kernel32::lstrlenW(w r4)"
  !insertmacro T1 $3strlenA

  !insertmacro T0
  System::Call "kernel32::OutputDebugStringW(w r4)"
  !insertmacro T1 $3odsA

  !insertmacro T0
  System::Call "kernel32::lstrlenW(w r5)"
  !insertmacro T1 $3strlenB

  !insertmacro T0
  System::Call "kernel32::OutputDebugStringW(w r5)"
  !insertmacro T1 $3odsB

  !insertmacro T0
  BenchNoop::Pop7Ods2 "1" "$6" "2001" "1718000000" "0" "0" "7"
  !insertmacro T1 $3ods2

  !insertmacro T0
  BenchNoop::Pop7Ods2Set "1" "$6" "2001" "1718000000" "0" "0" "7"
  !insertmacro T1 $3ods2set

  !insertmacro T0
  Palvex::AddStatistic "1" "$6" "2001" "1718000000" "0" "0" "7"
  !insertmacro T1 $3addstat

  IntOp $R9 $8 % ${SYNC_EVERY}
  IntCmp $R9 0 0 next next
    StrCpy $R8 "${URL_HEAD}$6${URL_TAIL}"
    !insertmacro T0
    ; INTERNET_OPEN_TYPE_PRECONFIG 0, INTERNET_SERVICE_HTTP 3
    System::Call "wininet::InternetOpenW(w 'Vemrix', i 0, p 0, p 0, i 0) p .r2"
    System::Call "wininet::InternetConnectW(p r2, w '127.0.0.1', i R1, p 0, p 0, i 3, i 0, p 0) p .R2"
    System::Call "wininet::HttpOpenRequestW(p R2, w 'GET', w R8, w 'HTTP/1.0', w 'http://127.0.0.1/', p 0, i 0, p 0) p .R3"
    System::Call "wininet::HttpSendRequestW(p R3, p 0, i 0, p 0, i 0) i .R4"
    System::Call "wininet::InternetCloseHandle(p R3)"
    System::Call "wininet::InternetCloseHandle(p R2)"
    System::Call "wininet::InternetCloseHandle(p r2)"
    !insertmacro T1 $3sync
    StrCmp $R4 "1" +2
      FileWrite $9 "failed $8$\r$\n"
next:
  IntCmp $8 $7 0 round 0
  ; The timings are complete: bench/run.sh stops the collectors when it reads this line,
  ; so the plug-in's drain at unload meets a closed port and ends quickly.
  FileWrite $9 "end$\r$\n"
  FileClose $9
SectionEnd
