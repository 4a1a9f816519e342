-- Prints one machine-readable line when a wrk run ends, for the bench
-- scripts: RESULT requests bytes_read seconds bad_status other_errors
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.6f %d %d\n", summary.requests, summary.bytes,
                         summary.duration / 1e6, e.status, e.connect + e.read + e.write + e.timeout))
end
