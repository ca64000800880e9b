-- wrk: every request is a POST of the empty list, as a sender with nothing
-- to report would send it.
wrk.method = "POST"
wrk.body = "[]"
wrk.headers["Content-Type"] = "application/json"
