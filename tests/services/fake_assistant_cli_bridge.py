#!/usr/bin/env python3
"""The tool-using side of the fake assistant program: starts the MCP server named in the
--mcp-config file with the environment given there, lists its tools, calls one, and prints a
result document. Records what it saw into $FAKE_CLI_RECORD."""
import json
import os
import subprocess
import sys

args = sys.argv[1:]
cfg = json.load(open(args[args.index("--mcp-config") + 1]))
allowed = args[args.index("--allowed-tools") + 1].split(" ")
panel = cfg["mcpServers"]["panel"]
env = dict(os.environ)
env.update(panel["env"])
proc = subprocess.Popen([panel["command"]] + panel["args"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, env=env, text=True)


def ask(msg):
    proc.stdin.write(json.dumps(msg) + "\n")
    proc.stdin.flush()
    if "id" not in msg:
        return None
    return json.loads(proc.stdout.readline())


init = ask({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
ask({"jsonrpc": "2.0", "method": "notifications/initialized"})
tools = ask({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})["result"]["tools"]
names = [t["name"] for t in tools]
call = ask({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
            "params": {"name": "service_restart",
                       "arguments": {"envId": "e1", "services": ["web"]}}})
proc.stdin.close()
code = proc.wait(timeout=30)
rec = os.environ.get("FAKE_CLI_RECORD", "")
if rec:
    with open(os.path.join(rec, "bridge.json"), "w") as f:
        json.dump({"init": init, "tools": names, "allowed": allowed, "call": call,
                   "bridgeExit": code}, f)
text = call["result"]["content"][0]["text"]
print(json.dumps({"type": "result", "is_error": False, "result": "Proposed: " + text[:18],
                  "num_turns": 0,
                  "usage": {"input_tokens": 10, "cache_read_input_tokens": 5,
                            "output_tokens": 20}}))
