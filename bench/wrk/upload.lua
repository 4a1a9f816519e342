-- Sends one request body again and again: `-- METHOD BODY_FILE PATH` sends
-- it to PATH each time; `-- METHOD BODY_FILE PREFIX numbered` to
-- PREFIX<thread>-<n>, so that a server which stores under the path keeps
-- every body, as the relay does. Headers come from wrk's -H options. The
-- request is built anew each time for both kinds, so the load generator
-- costs the same whichever server it drives.
local method, body, path, numbered
local threads = 0
local n = 0

function setup(thread)
  thread:set("thread_index", threads)
  threads = threads + 1
end

function init(args)
  method, path, numbered = args[1], args[3], args[4] == "numbered"
  local f = assert(io.open(args[2], "rb"))
  body = f:read("*a")
  f:close()
end

function request()
  n = n + 1
  local target = path
  if numbered then target = string.format("%s%d-%d", path, thread_index, n) end
  return wrk.format(method, target, nil, body)
end

dofile(os.getenv("MERVANTO_WRK_DIR") .. "/report.lua")
