#!/usr/bin/python3
"""One thermavik-cli record process recording (CSV, one file per instrument) and publishing to a real
mosquitto broker the readings of N simulated instruments at their fastest period (100 ms), for a while.

Measures the tool's CPU time (utime + stime from /proc over the steady run, once every instrument is
recorded, and per thread name), its resident memory (VmHWM) and the readings lost: each file is compared with
what its simulator sent (its --trace), which must hold every reading between the file's first and last one.
Prints one JSON object. Not part of `make test` (it takes over a minute); see bench/RESULTS.md.

With --alarms every instrument is also watched for alarms (a low limit that its readings cross about
--alarm-lead seconds after the tool starts, a delay, a hysteresis, stale and disconnected), with an alarm
log; a subscriber then times, for every instrument, its alarm state's arrival against the arrival of the
reading that ended the delay (the reading whose value the state carries), both as the subscriber saw them.
--compare-alarms N runs the tool N times without and N times with alarms, alternately (every other pair
beginning with alarms), with the subscriber in both, and prints every run and the ratios of the tool's CPU time within each pair.

    bench/scale-record.py --cli build/tools/cli/thermavik-cli --sim build/tools/simulator/thermavik-sim \\
        --instruments 128 --seconds 60 [--no-mqtt] [--alarms | --compare-alarms 2]
"""
import argparse
import collections
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import statistics
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
TIME_CONSTANT = 300.0
COOLING = ["--noise", "0", "--start-temperature", "300", "--base-temperature", "0", "--time-constant",
           str(int(TIME_CONSTANT))]
PERIOD_S = 0.1
ALARM_DELAY_S = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def cpu_ticks(stat_path):
    """utime + stime of a process or thread, and its name."""
    with open(stat_path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), name


def threads(pid):
    """Per thread: (utime, stime) and its name."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        result[tid] = ((int(fields[11]), int(fields[12])), text[text.index("(") + 1:text.rindex(")")])
    return result


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def sent_readings(trace):
    pattern = re.compile(r"^> \*T = (\d+\.\d{3}) K$")
    with open(trace, errors="replace") as f:
        return [m.group(1) for m in map(pattern.match, f.read().splitlines()) if m]


def file_readings(path):
    with open(path, errors="replace", newline="") as f:
        lines = [line for line in f.read().split("\r\n") if line]
    return [line.split(";")[2].strip() for line in lines if not line.startswith('"Timestamp"')]


def compare(recorded, sent):
    """Readings lost between the file's first and last reading, or None when the file is no stretch of sent."""
    if not recorded or recorded[0] not in sent:
        return None
    first = sent.index(recorded[0])
    stretch = sent[first:]
    i = 0
    lost = 0
    for value in recorded:
        while i < len(stretch) and stretch[i] != value:
            i += 1
            lost += 1
        if i == len(stretch):
            return None
        i += 1
    return lost


class Subscriber:
    """mosquitto_sub on every instrument's readings and alarm state, each message with the time it arrived."""

    def __init__(self, port):
        self.process = subprocess.Popen(
            ["/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "thermavik/+/temperature",
             "-t", "thermavik/+/alarm", "-F", "%U %t %p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.messages = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            stamp, topic, payload = line.rstrip("\n").split(" ", 2)
            self.messages.append((float(stamp), topic, payload))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)

    def alarm_latencies(self):
        """Per instrument, seconds from the reading that ended the delay to its alarm state, as they arrived."""
        arrivals = collections.defaultdict(dict)
        raised = {}
        for stamp, topic, payload in self.messages:
            serial, kind = topic.split("/")[1:3]
            message = json.loads(payload)
            if kind == "temperature":
                arrivals[serial].setdefault(message["kelvin"], stamp)
            elif message["state"] != "normal" and serial not in raised:
                raised[serial] = (stamp, message["value"])
        latencies = {}
        for serial, (stamp, value) in raised.items():
            reading = arrivals[serial].get(value)
            if reading is not None:
                latencies[serial] = stamp - reading
        return latencies, len(raised)


def last_sent(trace):
    readings = sent_readings(trace)
    return float(readings[-1]) if readings else 300.0


def alarm_options(traces, lead, work):
    """A low limit per instrument that its cooling crosses lead seconds from now, and the alarm log."""
    options = []
    for serial, trace in traces.items():
        limit = last_sent(trace) * math.exp(-lead / TIME_CONSTANT)
        options += ["--alarm", f"{serial}:low={limit:.3f},delay={ALARM_DELAY_S},hysteresis=0.5,stale,disconnected"]
    return options + ["--alarm-log", os.path.join(work, "alarms.csv")]


def run_once(args, alarms, subscribe):
    work = tempfile.TemporaryDirectory(prefix="thermavik-scale-")
    env = dict(os.environ, THERMAVIK_SIMULATOR_DIR=os.path.join(work.name, "simulators"))
    children = []
    subscriber = None
    try:
        mqtt = []
        if not args.no_mqtt:
            port = free_port()
            config = os.path.join(work.name, "mosquitto.conf")
            with open(config, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
                if os.geteuid() == 0:
                    f.write("user root\n")
            broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            children.append(broker)

            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    return True
                except OSError:
                    return False

            if not wait_for(listening, 10):
                sys.exit("the broker did not start")
            mqtt = ["--mqtt", f"mqtt://127.0.0.1:{port}"]
            if subscribe:
                subscriber = Subscriber(port)

        ports = []
        traces = {}
        for i in range(1, args.instruments + 1):
            serial = f"SIM{i:05d}"
            trace = os.path.join(work.name, f"trace-{serial}.txt")
            sim = subprocess.Popen([args.sim, "--trace", trace, "--serial", serial, "--period", "100"] + COOLING,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            children.append(sim)
            ports.append(sim.stdout.readline().strip())
            traces[serial] = trace

        out = os.path.join(work.name, "out") + "/"
        watch = alarm_options(traces, args.alarm_lead, work.name) if alarms else []
        load_before = os.getloadavg()
        started = time.monotonic()
        tool = subprocess.Popen([args.cli, "record"] + ports + ["--output", out, "--quiet", "--json"] + mqtt + watch,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        children.append(tool)
        files = [os.path.join(out, serial + ".csv") for serial in traces]
        if not wait_for(lambda: all(os.path.exists(f) for f in files), 120, 0.5):
            sys.exit("not every instrument was recorded within 120 s")
        ready = time.monotonic()
        cpu0, _ = cpu_ticks(f"/proc/{tool.pid}/stat")
        threads0 = threads(tool.pid)
        time.sleep(args.seconds)
        cpu1, _ = cpu_ticks(f"/proc/{tool.pid}/stat")
        threads1 = threads(tool.pid)
        steady = time.monotonic() - ready
        with open(f"/proc/{tool.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        utime, stime = int(fields[11]) / TICKS, int(fields[12]) / TICKS
        peak_kib = status_kib(tool.pid, "VmHWM")
        rss_kib = status_kib(tool.pid, "VmRSS")
        thread_count = len(threads1)
        tool.send_signal(signal.SIGINT)
        stdout, stderr = tool.communicate(timeout=120)
        load_after = os.getloadavg()
        if subscriber:
            subscriber.stop()

        by_name = collections.defaultdict(lambda: [0, 0])
        for tid, ((user, system), name) in threads1.items():
            (user0, system0), _ = threads0.get(tid, ((0, 0), name))
            by_name[name][0] += user - user0
            by_name[name][1] += system - system0

        summaries = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
        lost = 0
        unmatched = []
        recorded = 0
        for serial, trace in traces.items():
            readings = file_readings(os.path.join(out, serial + ".csv"))
            recorded += len(readings)
            result = compare(readings, sent_readings(trace))
            if result is None:
                unmatched.append(serial)
            else:
                lost += result
        report = {
            "instruments": args.instruments,
            "mqtt": not args.no_mqtt,
            "alarms": alarms,
            "steady_seconds": round(steady, 1),
            "start_seconds": round(ready - started, 1),
            "cpu_share_of_a_core": round((cpu1 - cpu0) / TICKS / steady, 4),
            "cpu_ratio_to_goal_20pct": round((cpu1 - cpu0) / TICKS / steady / 0.20, 3),
            "whole_run_user_s": utime,
            "whole_run_system_s": stime,
            "threads": thread_count,
            "cpu_share_by_thread_name_user_system": {
                n: [round(t / TICKS / steady, 4) for t in ticks] for n, ticks in by_name.items()},
            "rss_mib": round(rss_kib / 1024, 1),
            "peak_rss_mib": round(peak_kib / 1024, 1),
            "rss_ratio_to_goal_200mib": round(peak_kib / 1024 / 200, 3),
            "readings_recorded": recorded,
            "readings_lost": lost,
            "files_not_matching_trace": unmatched,
            "exit_status": tool.returncode,
            "ports_ok": sum(1 for s in summaries if s.get("ok")),
            "published": sum(s.get("published", 0) for s in summaries),
            "undelivered": sum(s.get("undelivered", 0) for s in summaries),
            "load_average_before": load_before,
            "load_average_after": load_after,
        }
        if alarms:
            report["alarms_raised"] = sum(s.get("alarms", {}).get("low", {}).get("count", 0) for s in summaries)
            with open(os.path.join(work.name, "alarms.csv"), newline="") as f:
                report["alarm_log_lines"] = sum(1 for _ in f) - 1
        if alarms and subscriber:
            latencies, states = subscriber.alarm_latencies()
            values = sorted(latencies.values())
            report["alarm_states_seen"] = states
            report["alarm_latency"] = {
                "instruments_timed": len(values),
                "min_ms": round(values[0] * 1000, 1) if values else None,
                "median_ms": round(statistics.median(values) * 1000, 1) if values else None,
                "p95_ms": round(values[int(0.95 * (len(values) - 1))] * 1000, 1) if values else None,
                "max_ms": round(values[-1] * 1000, 1) if values else None,
                "max_ratio_to_period": round(values[-1] / PERIOD_S, 3) if values else None,
                "within_one_period": sum(1 for v in values if v <= PERIOD_S),
            }
        if tool.returncode != 0:
            report["stderr_tail"] = stderr.splitlines()[-5:]
        return report
    finally:
        if subscriber and subscriber.process.poll() is None:
            subscriber.process.kill()
            subscriber.process.wait()
        for child in reversed(children):
            if child.poll() is None:
                child.kill()
                child.wait()
        work.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--instruments", type=int, default=128)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--no-mqtt", action="store_true")
    parser.add_argument("--alarms", action="store_true")
    parser.add_argument("--compare-alarms", type=int, default=0, metavar="PAIRS")
    parser.add_argument("--alarm-lead", type=float, default=30.0,
                        help="seconds after the tool's start at which the readings cross the low limit")
    args = parser.parse_args()

    if not args.compare_alarms:
        print(json.dumps(run_once(args, args.alarms, args.alarms), indent=1))
        return
    runs = []
    for pair in range(args.compare_alarms):
        # Every other pair starts with alarms, so that a machine that grows busier or quieter in the course of a
        # pair favours neither side.
        if pair % 2:
            with_alarms = run_once(args, True, True)
            without = run_once(args, False, True)
        else:
            without = run_once(args, False, True)
            with_alarms = run_once(args, True, True)
        runs.append({"pair": pair + 1, "without": without, "with": with_alarms,
                     "cpu_ratio_with_to_without": round(
                         with_alarms["cpu_share_of_a_core"] / without["cpu_share_of_a_core"], 3)})
        print(json.dumps(runs[-1], indent=1), flush=True)
    print(json.dumps({"cpu_ratios": [run["cpu_ratio_with_to_without"] for run in runs]}))


if __name__ == "__main__":
    main()
