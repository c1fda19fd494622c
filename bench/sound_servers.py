#!/usr/bin/env python3
"""Kestu's shared-mode output beside the sound servers' own players, on the same file, in one run.

Each server (a private PipeWire and a private PulseAudio, started by kestu-sound-server: its own
runtime folder, session bus and null sink) plays through kestu-play and through the players that
come with it, alternately; the sink's monitor is recorded, so that what is measured is what a
listener hears. Figures:

  cpu     CPU time (user + system) of the player per 10 s track: kestu-play beside aplay and
          pw-play (PipeWire) or aplay and paplay (PulseAudio)
  launch  launch to first sound: from starting the player to the first sound in the monitor,
          kestu-play beside aplay and pw-play (PipeWire) or paplay (PulseAudio)
  seek    kestu-play --queue seeking 1 s into a track: from the command to the first frame of
          the new place at the sink, and how long the old place is still heard after it
  position  kestu-play --queue pausing 1.5 s into a ramp: the position shown at the pause
          against the last frame the sink received
  drops   runs out of N in which samples were lost (a "dropped" warning, or fewer frames heard
          than the file holds), on whatever load the machine has (say what it was), kestu-play
          beside aplay
  gap     the silence between two queued tracks: kestu-play --queue beside aplay with two files,
          in the monitor and at the sink (less the second track's start the monitor never gets)
  kill    the server killed 2 s into a track: how long until kestu-play stops with an error

usage: bench/sound_servers.py --build build/release [--runs 3] [--drop-runs 50]
                              [--only cpu,launch,drops,gap,kill,seek,position]
                              [--servers pipewire,pulseaudio]
Run it under taskset -c 0-5, as the other benchmarks. Every wait is bounded.
"""

import argparse
import math
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000


def write_tone(path, seconds, shift=0.25):
    """A 16-bit 48 kHz stereo WAV of a tone pair that is never silent in any frame."""
    frames = int(seconds * RATE)
    data = bytearray()
    for f in range(frames):
        t = f / RATE
        left = shift + 0.5 * math.sin(2 * math.pi * 1000 * t)
        right = -shift + 0.5 * math.sin(2 * math.pi * 500 * t)
        data += struct.pack('<hh', round(left * 32767), round(right * 32767))
    with open(path, 'wb') as out:
        out.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ')
        out.write(struct.pack('<IHHIIHH', 16, 1, 2, RATE, RATE * 4, 4, 16))
        out.write(b'data' + struct.pack('<I', len(data)) + data)
    return frames


class Server:
    """kestu-sound-server and the environment of its clients."""

    def __init__(self, tool, kind):
        self.kind = kind
        self.proc = subprocess.Popen([tool, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.env = dict(os.environ)
        deadline = time.monotonic() + 30
        for line in self.proc.stdout:
            line = line.strip()
            if line == 'ready':
                break
            key, _, value = line.partition('=')
            self.env[key] = value
            if time.monotonic() > deadline:
                break
        else:
            raise RuntimeError(f'{kind} did not start: {self.proc.stderr.read()}')
        self.sink = self.env.pop('SINK')
        self.jack_dir = self.env.pop('JACK_LIBRARY_DIR', '')

    def kill(self):
        """Kills the server's processes, as a crash would."""
        self.proc.send_signal(10)  # SIGUSR1
        for line in self.proc.stdout:
            if line.strip() == 'killed':
                return

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Recorder:
    """parec on the sink's monitor: the samples, and when the first sound arrived. A short
    latency times the first sound closely but shortens PipeWire's cycle for every client, so it
    is used only where the start is timed."""

    def __init__(self, server, latency_ms=100):
        self.proc = subprocess.Popen(
            ['parec', f'--device={server.sink}.monitor', '--raw', '--format=float32le',
             f'--rate={RATE}', '--channels=2', f'--latency-msec={latency_ms}'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=server.env)
        self.data = bytearray()
        self.first_sound = None
        self.arrivals = []  # (monotonic time, frames recorded by then), one per chunk
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            os.sched_setscheduler(self.proc.pid, os.SCHED_FIFO, os.sched_param(20))
        except OSError:
            pass  # not allowed: it records at normal priority
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.frames() > 0:  # the monitor delivers (silence until something plays)
                return
            time.sleep(0.01)
        raise RuntimeError('the monitor recorder did not connect')

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.arrivals.append((now, (len(self.data) + len(chunk)) // 8))
                if self.first_sound is None:
                    n = len(chunk) // 4
                    if any(abs(v) > 1e-4 for v in struct.unpack(f'<{n}f', chunk[:n * 4])):
                        self.first_sound = now
                self.data += chunk

    def frames(self):
        with self.lock:
            return len(self.data) // 8

    def time_of(self, frame):
        """When the sink played `frame`: its chunk's arrival, less the frames after it there."""
        with self.lock:
            for when, count in self.arrivals:
                if count > frame:
                    return when - (count - 1 - frame) / RATE
        return None

    def samples(self):
        with self.lock:
            data = bytes(self.data[:len(self.data) // 8 * 8])
        return struct.unpack(f'<{len(data) // 4}f', data)

    def runs(self):
        """The runs of sound as (first frame, last frame), split at any silent frame."""
        with self.lock:
            data = bytes(self.data[:len(self.data) // 8 * 8])
        values = struct.unpack(f'<{len(data) // 4}f', data)
        runs = []
        for f in range(len(values) // 2):
            if abs(values[2 * f]) > 1e-4 or abs(values[2 * f + 1]) > 1e-4:
                if runs and runs[-1][1] == f - 1:
                    runs[-1][1] = f
                else:
                    runs.append([f, f])
        return runs

    def wait_past_sound(self, frames, timeout=15):
        """Until `frames` frames after the first sound plus 100 ms are in (bounded)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            runs = self.runs()
            if runs and self.frames() >= runs[0][0] + frames + RATE // 10:
                return runs
            time.sleep(0.05)
        return self.runs()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def run_player(command, env, timeout):
    """Runs a player to its end: (exit status, CPU seconds, wall seconds, output)."""
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    output = []
    reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
    reader.start()
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join(timeout=5)
    run_player.switches = usage.ru_nvcsw + usage.ru_nivcsw  # wake-ups, near enough
    return (proc.returncode, usage.ru_utime + usage.ru_stime, time.monotonic() - start,
            ''.join(output))


def players(kind, kestu, file, extra=()):
    """The players of one server on one file: name -> command."""
    table = {'kestu-play': [kestu, file, *extra], 'aplay': ['aplay', '-q', file]}
    if kind == 'pipewire':
        table['pw-play'] = ['pw-play', file]
    table['paplay'] = ['paplay', file]
    return table


def median(values):
    return statistics.median(values) if values else float('nan')


def print_medians(heading, values_by_player, width, unit, scale, decimals):
    """Prints each player's median, in `unit` (`scale` of its own), with its range; returns the
    medians unscaled."""
    print(heading)
    for name, values in values_by_player.items():
        if values:
            print(f'  {name:{width}s} {median(values) * scale:.{decimals}f} {unit}  '
                  f'({min(values) * scale:.{decimals}f}..{max(values) * scale:.{decimals}f})')
    return {name: median(values) for name, values in values_by_player.items()}


def bench_cpu(server, kestu, work, runs):
    file = os.path.join(work, 'ten.wav')
    if not os.path.exists(file):
        write_tone(file, 10)
    table = players(server.kind, kestu, file)
    cpu = {name: [] for name in table}
    wakeups = {name: [] for name in table}
    for _ in range(runs):
        for name, command in table.items():
            status, seconds, wall, output = run_player(command, server.env, 40)
            if status != 0:
                print(f'  {name} failed ({status}): {output[-400:]}')
                continue
            cpu[name].append(seconds)
            wakeups[name].append(run_player.switches / wall)
    medians = print_medians(f'[{server.kind}] CPU per 10 s track (median of {runs}, min..max):',
                            cpu, 12, 's', 1, 3)
    print_medians(f'[{server.kind}] context switches a second, all threads (median of {runs}):',
                  wakeups, 12, '/s', 1, 0)
    return medians


def recorded_plays(server, table, runs, timeout, frames, **recorder_options):
    """Plays each command of `table` in turn, for `runs` rounds, with a recorder on the sink
    until `frames` frames past the first sound. Yields each play's name, status, output, the
    runs of frames heard, and the seconds from its start to the first sound (None for none)."""
    for _ in range(runs):
        for name, command in table.items():
            recorder = Recorder(server, **recorder_options)
            start = time.monotonic()
            status, _, _, output = run_player(command, server.env, timeout)
            heard = recorder.wait_past_sound(frames)
            recorder.close()
            recorded_plays.samples = recorder.samples  # what the monitor recorded, on demand
            first_sound = None if recorder.first_sound is None else recorder.first_sound - start
            yield name, status, output, heard, first_sound


def frames_in(heard):
    return sum(last - first + 1 for first, last in heard)


def bench_launch(server, kestu, work, runs):
    file = os.path.join(work, 'two.wav')
    if not os.path.exists(file):
        write_tone(file, 2)
    table = players(server.kind, kestu, file)
    times = {name: [] for name in table}
    for name, status, output, _, first_sound in recorded_plays(server, table, runs, 20, 2 * RATE,
                                                                latency_ms=10):
        if status == 0 and first_sound is not None:
            times[name].append(first_sound)
        else:
            print(f'  {name}: no sound ({status}) {output[-300:]}')
    return print_medians(f'[{server.kind}] launch to first sound (median of {runs}):', times,
                         12, 'ms', 1000, 0)


def bench_drops(server, kestu, work, runs):
    """Each run is a track start too: a silence inside the sound is a hole. PulseAudio's monitor
    never delivers what its server rewrites at a stream's start (the first 85-95 ms of every
    player's stream, paplay's too), so there frames missing are counted beyond that."""
    file = os.path.join(work, 'two.wav')
    frames = write_tone(file, 2) if not os.path.exists(file) else 2 * RATE
    table = {k: v for k, v in players(server.kind, kestu, file).items()
             if k in ('kestu-play', 'aplay')}
    start_loss = RATE // 10 if server.kind == 'pulseaudio' else 0
    bad = {name: 0 for name in table}
    holes = {name: 0 for name in table}
    lost = {name: 0 for name in table}
    missing_all = {name: [] for name in table}
    load_before = os.getloadavg()[0]
    for name, status, output, heard, _ in recorded_plays(server, table, runs, 20, frames):
        missing = frames - frames_in(heard)
        missing_all[name].append(missing)
        holes[name] += len(heard) > 1
        if status != 0 or 'dropped' in output or missing > start_loss or len(heard) != 1:
            bad[name] += 1
            lost[name] += max(missing - start_loss, 0)
    load_after = os.getloadavg()[0]
    print(f'[{server.kind}] runs with lost or dropped samples, out of {runs} '
          f'(load average {load_before:.1f} before, {load_after:.1f} after'
          f'{", beyond the monitor start loss of 100 ms" if start_loss else ""}):')
    for name in table:
        print(f'  {name:12s} {bad[name]} of {runs}  ({lost[name]} frames missing in all; '
              f'{holes[name]} runs with a hole after the start; median missing '
              f'{median(missing_all[name]) * 1000 / RATE:.1f} ms)')
    return bad


def write_ramp(path, seconds):
    """A 32-bit float 48 kHz stereo WAV: a tone below zero on the left, and on the right a ramp
    from 0.05 to 0.95 that tells each frame's place in the file."""
    frames = int(seconds * RATE)
    data = bytearray()
    for f in range(frames):
        left = -0.2 + 0.5 * math.sin(2 * math.pi * 1000 * f / RATE)
        data += struct.pack('<ff', left, 0.05 + 0.9 * f / frames)
    with open(path, 'wb') as out:
        out.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ')
        out.write(struct.pack('<IHHIIHH', 16, 3, 2, RATE, RATE * 8, 8, 32))
        out.write(b'data' + struct.pack('<I', len(data)) + data)
    return frames


def bench_gap(server, kestu, work, runs):
    """The silence in the monitor between the tracks, and at the sink: less what the monitor
    never delivers of the second track's start (PulseAudio's rewrite, told by its ramp)."""
    a, b = os.path.join(work, 'gap-a.wav'), os.path.join(work, 'gap-b.wav')
    frames = write_tone(a, 1, 0.25)
    write_ramp(b, 1)
    table = {'kestu-play --queue': [kestu, '--queue', a, b], 'aplay (two files)': ['aplay', '-q', a, b]}
    gaps = {name: [] for name in table}
    at_sink = {name: [] for name in table}
    for name, status, _, heard, _ in recorded_plays(server, table, runs, 30,
                                                    2 * frames + RATE // 2):
        total = frames_in(heard)
        if status != 0 or total != 2 * frames:
            print(f'  {name}: {total} of {2 * frames} frames heard in {len(heard)} runs '
                  f'(status {status})')
        if len(heard) >= 2:
            gap = (heard[1][0] - heard[0][1] - 1) / RATE
            gaps[name].append(gap)
            ramp = recorded_plays.samples()[2 * heard[1][0] + 1]
            at_sink[name].append(gap - round((ramp - 0.05) / 0.9 * frames) / RATE)
        elif len(heard) == 1 and total == 2 * frames:
            gaps[name].append(0.0)
    print_medians(f'[{server.kind}] gap between two queued tracks at the sink, less the start '
                  f'of the second that the monitor never delivers (median of {runs}):',
                  at_sink, 20, 'ms', 1000, 1)
    return print_medians(f'[{server.kind}] gap between two queued tracks (median of {runs}):',
                         gaps, 20, 'ms', 1000, 1)


def write_marked(path, seconds, right):
    """A 48 kHz stereo WAV: a 500 Hz tone on the left, right(frame, frames) on the right."""
    frames = int(seconds * RATE)
    data = bytearray()
    for f in range(frames):
        left = 0.5 * math.sin(2 * math.pi * 500 * f / RATE)
        data += struct.pack('<hh', round(left * 32767), round(right(f, frames) * 32767))
    with open(path, 'wb') as out:
        out.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ')
        out.write(struct.pack('<IHHIIHH', 16, 1, 2, RATE, RATE * 4, 4, 16))
        out.write(b'data' + struct.pack('<I', len(data)) + data)


def sent_at(output, prefix):
    for line in output.splitlines():
        if line.startswith(prefix):
            return float(line[len(prefix):].split()[0])
    return None


def bench_seek(server, kestu, work, runs):
    """The first half's right channel is above zero, the second half's below."""
    file = os.path.join(work, 'halves.wav')
    write_marked(file, 4, lambda f, n: 0.3 if f < n // 2 else -0.3)
    table = {'kestu-play --queue': [kestu, '--queue', file, '--seek-at', '1', '--seek-to', '3']}
    to_new, old_after = {'new place': []}, {'old place': []}
    for _ in range(runs):
        recorder = Recorder(server, latency_ms=10)
        status, _, _, output = run_player(table['kestu-play --queue'], server.env, 30)
        recorder.wait_past_sound(2 * RATE)
        recorder.close()
        sent = sent_at(output, 'kestu-play: seek sent at ')
        values = recorder.samples()
        first_new = next((f for f in range(len(values) // 2) if values[2 * f + 1] < -0.15), None)
        if status != 0 or sent is None or first_new is None:
            print(f'  seek run failed ({status}): {output[-300:]}')
            continue
        last_old = max((f for f in range(first_new) if values[2 * f + 1] > 0.15), default=None)
        to_new['new place'].append(recorder.time_of(first_new) - sent)
        if last_old is not None:
            old_after['old place'].append(max(recorder.time_of(last_old) - sent, 0.0))
    print_medians(f'[{server.kind}] seek command to the new place at the sink (median of {runs}):',
                  to_new, 12, 'ms', 1000, 1)
    return print_medians(f'[{server.kind}] the old place still heard after the command:',
                         old_after, 12, 'ms', 1000, 1)


def bench_position(server, kestu, work, runs):
    """The right channel is a ramp that tells each frame's place."""
    file = os.path.join(work, 'ramp.wav')
    write_marked(file, 4, lambda f, n: 0.05 + 0.9 * f / n)
    errors = {'shown - heard': []}
    for _ in range(runs):
        recorder = Recorder(server)
        status, _, _, output = run_player([kestu, '--queue', file, '--pause-at', '1.5'],
                                          server.env, 30)
        heard = recorder.wait_past_sound(5 * RATE)
        recorder.close()
        shown = sent_at(output, 'kestu-play: paused, position ')
        values = recorder.samples()
        # The pause: the first silence of 100 ms or more after the start.
        runs_long = []
        for first, last in heard:
            if runs_long and first - runs_long[-1][1] < RATE // 10:
                runs_long[-1][1] = last
            else:
                runs_long.append([first, last])
        if status != 0 or shown is None or len(runs_long) < 2:
            print(f'  position run failed ({status}, {len(runs_long)} runs): {output[-300:]}')
            continue
        ramp = values[2 * runs_long[0][1] + 1]
        heard_ms = (ramp - 0.05) / 0.9 * 4 * 1000
        errors['shown - heard'].append((shown - heard_ms) / 1000)
    return print_medians(f'[{server.kind}] position at a pause, shown less last heard '
                         f'(median of {runs}):', errors, 14, 'ms', 1000, 1)


def bench_kill(tool, kind, kestu, work):
    file = os.path.join(work, 'ten.wav')
    if not os.path.exists(file):
        write_tone(file, 10)
    server = Server(tool, kind)
    try:
        proc = subprocess.Popen([kestu, file], env=server.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        server.kill()
        killed = time.monotonic()
        try:
            output, _ = proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            output, _ = proc.communicate()
        took = time.monotonic() - killed
        error = [line for line in output.splitlines() if line.startswith('kestu-play:')]
        print(f'[{kind}] server killed 2 s into a track: kestu-play exited {proc.returncode} '
              f'after {took * 1000:.0f} ms: {error[-1] if error else ""}')
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build/release')
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--drop-runs', type=int, default=50)
    parser.add_argument('--only', default='cpu,launch,drops,gap,kill,seek,position')
    parser.add_argument('--servers', default='pipewire,pulseaudio')
    args = parser.parse_args()
    kestu = os.path.abspath(os.path.join(args.build, 'bin', 'kestu-play'))
    tool = os.path.abspath(os.path.join(args.build, 'bin', 'kestu-sound-server'))
    for program in (kestu, tool):
        if not os.access(program, os.X_OK):
            sys.exit(f'{program} is missing: build kestu-play and kestu-sound-server first')
    only = set(args.only.split(','))
    with tempfile.TemporaryDirectory(prefix='kestu-sound-bench-') as work:
        for kind in args.servers.split(','):
            server = Server(tool, kind)
            try:
                if 'cpu' in only:
                    bench_cpu(server, kestu, work, args.runs)
                if 'launch' in only:
                    bench_launch(server, kestu, work, max(args.runs, 5))
                if 'gap' in only:
                    bench_gap(server, kestu, work, args.runs)
                if 'seek' in only:
                    bench_seek(server, kestu, work, max(args.runs, 5))
                if 'position' in only:
                    bench_position(server, kestu, work, max(args.runs, 5))
                if 'drops' in only:
                    bench_drops(server, kestu, work, args.drop_runs)
            finally:
                server.close()
            if 'kill' in only:
                bench_kill(tool, kind, kestu, work)
            sys.stdout.flush()


if __name__ == '__main__':
    main()
