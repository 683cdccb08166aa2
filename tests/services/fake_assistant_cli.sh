#!/bin/sh
# A stand-in for an assistant command-line program. It records what the panel gave it (its
# arguments one per line, its standard input, its environment and the files it was pointed at)
# into $FAKE_CLI_RECORD, then answers as $FAKE_CLI_MODE says:
#   result (default)  a JSON result document with token usage
#   plain             plain text, exit 0
#   fail              a message on standard error, exit 1
#   error             a result document with is_error true
#   sleep             outlives any short time-out
#   stream            stream-json lines, the result line last but one
#   bridge            starts the MCP server of --mcp-config and calls a tool through it
set -u
rec="${FAKE_CLI_RECORD:-}"
if [ -n "$rec" ]; then
  : > "$rec/args"
  for a in "$@"; do printf '%s\n' "$a" >> "$rec/args"; done
  cat > "$rec/stdin"
  env > "$rec/env"
  pwd > "$rec/cwd"
  prev=""
  for a in "$@"; do
    case "$prev" in
      --system-prompt-file) cp "$a" "$rec/system-prompt.md"; stat -c %a "$a" > "$rec/prompt-mode" ;;
      --mcp-config) cp "$a" "$rec/mcp.json" ;;
    esac
    prev="$a"
  done
  dirname "$(sed -n '/--system-prompt-file/{n;p;}' "$rec/args")" > "$rec/cfgdir"
else
  cat > /dev/null
fi
case "${FAKE_CLI_MODE:-result}" in
  bridge) exec python3 "$(dirname "$0")/fake_assistant_cli_bridge.py" "$@" ;;
  plain) echo "  just some text  " ;;
  fail) echo "login required: run claude login" >&2; exit 1 ;;
  error) echo '{"type":"result","is_error":true,"result":"quota exhausted"}' ;;
  sleep) sleep 30 ;;
  stream)
    echo '{"type":"system","subtype":"init"}'
    echo '{"type":"result","result":"seen the image","num_turns":2,"usage":{"input_tokens":3,"output_tokens":4}}'
    echo 'not json' ;;
  *) echo '{"type":"result","is_error":false,"result":"All services are up.","num_turns":0,"mcp_servers":[{"name":"panel","status":"connected"}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":0,"output_tokens":20}}' ;;
esac
