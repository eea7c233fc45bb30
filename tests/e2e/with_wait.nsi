; Five reports, then WaitThread: every report reaches the server, once and in
; order, before the installer goes on. Expected reports: with_wait.expect.
Name "Palvex e2e: with WaitThread"
!include "${__FILEDIR__}/common.nsh"

Section
  ;                    type  oper id  game id  time          result  error          source
  Palvex::AddStatistic "1"   "1001"   "2001"   "1718000000"  "0"     "0"            "7"
  Palvex::AddStatistic "2"   "1002"   "2001"   "1718000042"  "0"     "0"            "7"
  Palvex::AddStatistic "3"   "1003"   "2001"   "1718000107"  "1"     "-5"           "7"
  Palvex::AddStatistic "4"   "1004"   "-1"     "2147483647"  "-1"    "-2147483648"  "0"
  Palvex::AddStatistic "5"   "1005"   "2001"   "1718000200"  "0"     "0"            "7"
  Palvex::WaitThread
SectionEnd
