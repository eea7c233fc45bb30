-- wrk script for bench/server/run.sh: every request is the exact report the plug-in
-- sends, each with its own operation id (thread number * 10^8 + a counter), so the
-- server stores them all as distinct reports. The machine id varies over a pool of a
-- million, and one report in 12 is a failure with one of 16 error codes, so whatever the
-- server keeps per machine or per error at commit time is exercised as real traffic
-- would (one machine id and no failures would make such work look free). Environment:
--   PALVEX_BENCH_GAME   game id of this run (field19), so runs stay apart in the store
--   PALVEX_BENCH_CLOSE  "1": send "Connection: close" (one connection per request, as
--                       WinINet sends reports)
local fmt = "/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41" ..
  "&field1=-1&field2=-1&field3=-1&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1" ..
  "&field9=-1&field10=-1&field11=-1&field12=%s&field13=-1&field14=-1&field15=-1" ..
  "&field16=-1&field17=-1&field18=-1&field19=%d&field20=-1&field21=-1" ..
  "&field22=7&field23=-1&field24=40018&field25=2015032501&field26=%d" ..
  "&field27=%d&field28=%d&field29=1718000000&field30=%d&field31=-1" ..
  "&field32=-1&field33=&field34=&field35=-1&field36=-1&field37=-1&field38=-1" ..
  "&field39=-1&field40=-1&field41=-1"

local game = tonumber(os.getenv("PALVEX_BENCH_GAME") or "1")
local headers = {}
if os.getenv("PALVEX_BENCH_CLOSE") == "1" then
  headers["Connection"] = "close"
end

local next_thread = 0
function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end

local counter = 0
function request()
  counter = counter + 1
  local oper = thread_number * 100000000 + counter
  -- 32 lowercase hex digits from the machine's number; every value stays below 2^31,
  -- which string.format's %x takes on any Lua.
  local m = (thread_number * 1000003 + counter * 7919) % 1000000
  local machine = string.format("%08x%08x%08x%08x", m, (m * 40503) % 2147483648,
    (m * 9973 + 12345) % 2147483648, 1357911)
  local result, errcode = 0, 0
  if counter % 12 == 0 then
    result, errcode = 1, 1000 + (counter / 12) % 16
  end
  return wrk.format("GET", string.format(fmt, machine, game, 1 + counter % 4, oper, result, errcode), headers)
end
