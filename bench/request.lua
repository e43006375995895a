-- wrk script for requests with a body: the method, the body file and extra header
-- lines come from the environment, so one script serves every scenario.
--   BENCH_METHOD   POST or PUT (default POST)
--   BENCH_BODY     path of the file sent as the body
--   BENCH_HEADERS  header lines "Name: value", separated by line feeds
--   BENCH_PACE_MS  when set, each connection waits this long before each request, so
--                  that the load is a steady rate rather than as much as the server takes
local function readAll(path)
  local file = assert(io.open(path, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

wrk.method = os.getenv("BENCH_METHOD") or "POST"
local bodyPath = os.getenv("BENCH_BODY")
if bodyPath and bodyPath ~= "" then wrk.body = readAll(bodyPath) end
for line in (os.getenv("BENCH_HEADERS") or ""):gmatch("[^\n]+") do
  local name, value = line:match("^([^:]+):%s*(.*)$")
  if name then wrk.headers[name] = value end
end

local paceMs = tonumber(os.getenv("BENCH_PACE_MS") or "")
if paceMs then
  function delay() return paceMs end
end
