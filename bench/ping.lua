-- wrk script for the HTTP ping benchmark: POST the ping request; with
-- BENCH_CLOSE=1 every request asks for its connection to be closed, so each
-- request pays for a new connection. Prints one machine-readable line at the
-- end ("WRKJSON {...}", latencies in microseconds).
wrk.method = "POST"
wrk.body = '<call function="ping"><arg>hello</arg></call>'
wrk.headers["Content-Type"] = "text/xml"
if os.getenv("BENCH_CLOSE") == "1" then
   wrk.headers["Connection"] = "close"
end

done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      'WRKJSON {"requests":%d,"durationMicroseconds":%d,"errors":%d,"non2xx":%d,' ..
      '"p50":%d,"p90":%d,"p99":%d,"max":%d,"mean":%.1f}\n',
      summary.requests, summary.duration, e.connect + e.read + e.write + e.timeout, e.status,
      latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
      latency.mean))
end
