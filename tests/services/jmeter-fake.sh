#!/usr/bin/env bash
# A stand-in for Apache JMeter's command line (non-GUI mode) for tests: it reads the arguments
# the panel passes (-n -t PLAN -l JTL -e -o REPORT -j LOG -J...), prints summariser lines as
# JMeter does, writes the sample file, its own log and report/index.html, and records its
# arguments (args.txt, one per line) and environment (env.txt) beside the sample file.
# A plan steers it through comment lines of the form "<!-- fake: KEY=VALUE -->":
#   exit=N      end with status N (default 0)
#   sleep=S     wait S seconds before the end lines (default 0)
#   child=FILE  start a sleeping child first and write its pid to FILE (for tree kills)
set -u
plan="" jtl="" report="" log=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
  -t) plan="$2"; shift 2 ;;
  -l) jtl="$2"; shift 2 ;;
  -o) report="$2"; shift 2 ;;
  -j) log="$2"; shift 2 ;;
  *) shift ;;
  esac
done
directive() {
  [ -n "$plan" ] && [ -f "$plan" ] || return 0
  sed -n "s/.*<!-- fake: $1=\([^ ]*\) -->.*/\1/p" "$plan" | head -n 1
}
code="$(directive exit)"; code="${code:-0}"
pause="$(directive sleep)"; pause="${pause:-0}"
child="$(directive child)"
if [ -n "$jtl" ]; then
  dir="$(dirname "$jtl")"
  printf '%s\n' "${args[@]}" >"$dir/args.txt"
  env >"$dir/env.txt"
fi
if [ -n "$child" ]; then
  sleep 300 &
  echo $! >"$child"
fi
echo "Creating summariser <summary>"
echo "Created the tree successfully using $plan"
echo "Starting standalone test @ $(date)"
[ -n "$log" ] && echo "INFO o.a.j.JMeter: fake run of $plan" >"$log"
if [ -n "$jtl" ]; then
  echo "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,failureMessage,bytes,sentBytes,grpThreads,allThreads,URL,Latency,IdleTime,Connect" >"$jtl"
  echo "1767225600000,12,API Request,200,OK,Thread Group 1-1,text,true,,120,80,1,1,http://127.0.0.1/,10,0,2" >>"$jtl"
fi
echo "summary +      2 in 00:00:01 =    2.0/s Avg:    11 Min:    10 Max:    12 Err:     0 (0.00%) Active: 1 Started: 1 Finished: 0"
if [ "$pause" != "0" ]; then sleep "$pause"; fi
echo "summary =      4 in 00:00:02 =    2.0/s Avg:    11 Min:    10 Max:    13 Err:     1 (25.00%)"
if [ -n "$report" ]; then
  mkdir -p "$report"
  echo "<html><body>fake dashboard</body></html>" >"$report/index.html"
fi
echo "Tidying up ...    @ $(date)"
echo "... end of run"
exit "$code"
