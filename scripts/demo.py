#!/usr/bin/python3
"""The demo behind ./run.sh: one MCP conversation travels relay -> connector -> 1C and back.

Starts a stand-in relay (WebSocket) and a stand-in 1C MCP HTTP service on 127.0.0.1,
writes a connection record for the instance "demo" into a temporary configuration
directory, starts the real connector in tunnel mode (noauth user mode, the record's relay
URL pool pointing at the stand-in relay), answers the relay's HMAC challenge check, sends
MCP `initialize`, `tools/list` and `tools/call` as relay "rpc" frames, prints what comes
back, stops the connector with SIGTERM and exits 0 (1 when anything went wrong).

Usage: /usr/bin/python3 scripts/demo.py [path/to/tavix-mcp]   (default: build/tavix-mcp)
"""

import hashlib
import hmac
import json
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import standins  # noqa: E402

INSTANCE = "demo"
SECRET = "demo-connection-secret"
CONNECTION_ID = "demo-conn-0001"


def step(text):
    print("\n\033[1m== %s\033[0m" % text if sys.stdout.isatty() else "\n== %s" % text, flush=True)


def show(label, obj):
    body = json.dumps(obj, indent=2, ensure_ascii=False)
    print("   %s\n%s" % (label, "\n".join("     " + line for line in body.splitlines())), flush=True)


def rpc(conn, onec, request_id, method, params=None):
    request = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        request["params"] = params
    frame = {"type": "rpc", "request_id": "demo-%d" % request_id, "user_id": None, "request": request}
    step("relay -> connector: rpc frame with MCP %r" % method)
    show("frame sent by the relay:", frame)
    seen = len(onec.rpc_requests)
    conn.send_json(frame)
    answer = conn.recv_json()
    if len(onec.rpc_requests) > seen:
        show("1C received (POST /hs/mcp/rpc):", onec.rpc_requests[seen][0])
    show("relay received:", answer)
    if answer.get("type") != "rpc_response" or answer.get("request_id") != frame["request_id"]:
        raise RuntimeError("unexpected answer frame")
    response = answer["response"]
    if "result" not in response or response.get("id") != request_id:
        raise RuntimeError("the MCP request failed: %s" % json.dumps(response, ensure_ascii=False))
    return response["result"]


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.environ.get("TAVIX_MCP_BIN", os.path.join(ROOT, "build", "tavix-mcp")))
    if not os.access(binary, os.X_OK):
        print("connector binary not found: %s (build it with ./scripts/build.sh)" % binary, file=sys.stderr)
        return 1

    workdir = tempfile.mkdtemp(prefix="tavix-demo-")
    config_dir = os.path.join(workdir, "config")
    lt = standins.LoopThread()
    relay = onec = connector = None
    ok = False
    try:
        onec = standins.StandIn1C(lt).start()
        relay = standins.StandInRelay(lt).start()
        step("stand-ins on 127.0.0.1")
        print("   1C MCP HTTP service: %s/hs/mcp (health, rpc)" % onec.base_url)
        print("   relay:               %s" % relay.url())

        path, _ = standins.write_record(
            config_dir, INSTANCE, token="demo-relay-token", connection_id=CONNECTION_ID,
            display_name="Демо: Бухгалтерия", connection_secret=SECRET,
            tunnel_pool=[{"url": relay.url(), "kind": "primary", "weight": 1}])
        step("connection record written")
        print("   %s" % path)

        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": workdir,
            "LANG": "C.UTF-8",
            "TAVIX_CONFIG_DIR": config_dir,
            "MCP_INSTANCE_ID": INSTANCE,
            "MCP_USER_MODE": "noauth",
            "MCP_ERP_TYPE": "8dot3bukh",
            "MCP_ONEC_URL": onec.base_url,
            "MCP_TUNNEL_RECONNECT_DELAY": "1",
        }
        step("starting the connector: %s (tunnel mode, no options)" % binary)
        connector = standins.Connector(binary, env, workdir).start()

        conn = relay.next_connection(timeout=20)
        step("relay: the connector dialled out")
        print("   Authorization: %s" % conn.header("Authorization"))
        print("   X-Connection-Id: %s" % conn.header("X-Connection-Id"))
        show("hello:", conn.recv_json())

        nonce = "demo-nonce-42"
        conn.send_json({"type": "challenge", "nonce": nonce})
        answer = conn.recv_json()
        expected = hmac.new(SECRET.encode(), (nonce + CONNECTION_ID + answer["timestamp"]).encode(),
                            hashlib.sha256).hexdigest()
        step("relay -> challenge, connector -> challenge_response")
        show("challenge_response:", answer)
        if answer.get("signature") != expected:
            raise RuntimeError("the challenge signature does not verify")
        print("   signature verified (HMAC-SHA256 over nonce + connection id + timestamp)")

        conn.send_json({"type": "welcome"})
        rpc(conn, onec, 1, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                          "clientInfo": {"name": "demo-client", "version": "1.0"}})
        tools = rpc(conn, onec, 2, "tools/list")
        rpc(conn, onec, 3, "tools/call", {"name": tools["tools"][0]["name"],
                                          "arguments": {"account": "51", "date": "2026-12-31"}})

        step("stopping the connector with SIGTERM")
        status = connector.terminate(timeout=20)
        print("   exit status: %d" % status)
        print("   relay saw the close code: %s" % (conn.wait_closed()[0],))
        if status != 0:
            raise RuntimeError("the connector ended with status %d" % status)
        ok = True
    except Exception as e:  # the demo reports any failure and exits 1
        print("\nDEMO FAILED: %s: %s" % (type(e).__name__, e), file=sys.stderr)
    finally:
        if connector is not None:
            connector.kill()
            step("connector output")
            print("\n".join("   | " + line for line in connector.out), flush=True)
            if connector.err:
                print("\n".join("   ! " + line for line in connector.err), flush=True)
        for peer in (relay, onec):
            if peer is not None:
                try:
                    peer.stop()
                except Exception:
                    pass
        lt.close()
        shutil.rmtree(workdir, ignore_errors=True)
    step("demo %s" % ("finished: an MCP request went relay -> connector -> 1C and back" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
