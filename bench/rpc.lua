-- wrk script: the same JSON-RPC POST that onec_call_bench sends through OneCClient.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Basic dXNlcjpwYXNz"
