; Four reports and no WaitThread: the plug-in stays loaded for the installer's
; life and drains its queue when the installer unloads it at exit, so every
; report still reaches the server before the installer process ends.
; Expected reports: without_wait.expect.
Name "Palvex e2e: without WaitThread"
!include "${__FILEDIR__}/common.nsh"

Section
  ;                    type  oper id  game id  time          result  error  source
  Palvex::AddStatistic "11"  "2001"   "3003"   "1718100000"  "0"     "0"    "9"
  Palvex::AddStatistic "12"  "2002"   "3003"   "1718100001"  "0"     "0"    "9"
  Palvex::AddStatistic "13"  "2003"   "3003"   "1718100002"  "2"     "17"   "9"
  Palvex::AddStatistic "14"  "2004"   "3003"   "1718100003"  "0"     "0"    "9"
SectionEnd
