; Refused calls, argument conversion, and reporting again after WaitThread.
; A call whose first or second argument is empty sends nothing; every other
; argument is read as a decimal number the way wcstol does, a text longer than
; 19 characters is cut to its first 19. Expected reports: refused.expect.
Name "Palvex e2e: refused calls and conversions"
!include "${__FILEDIR__}/common.nsh"

Section
  ;                    type     oper id  game id     time                      result  error    source
  Palvex::AddStatistic "21"     "3001"   "4004"      "100"                     "0"     "0"      "1"
  Palvex::AddStatistic ""       "3002"   "4004"      "101"                     "0"     "0"      "1"  ; refused
  Palvex::AddStatistic "22"     ""       "4004"      "102"                     "0"     "0"      "1"  ; refused
  Palvex::AddStatistic ""       ""       ""          ""                        ""      ""       ""   ; refused
  Palvex::AddStatistic "5"      "7"      ""          "x"                       ""      ""       ""
  Palvex::AddStatistic " -7"    "12abc"  "0x1F"      "99999999999"             "-99999999999"  "+8"  "007"
  Palvex::AddStatistic "23"     "3003"   "4004"      "000000000000000001234"   "0"     "0"      "1"
  Palvex::WaitThread
  ; After WaitThread a report starts a new worker; with no second WaitThread the
  ; installer's exit drains it.
  Palvex::AddStatistic "24"     "3004"   "4004"      "103"                     "0"     "0"      "1"
  Palvex::AddStatistic ""       "3005"   "4004"      "104"                     "0"     "0"      "1"  ; refused
SectionEnd
