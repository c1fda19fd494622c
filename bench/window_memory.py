#!/usr/bin/env python3
"""The window's own memory: kestu on a scanned library beside a blank WebKitGTK window (GTK 3 and
WebKitGTK 4.1, a page of about:blank, built here from a dozen lines of C), both under one
virtual display (Xvfb) and a session bus of their own, taking turns.

Figure: resident and proportional memory (RSS, PSS, from smaps_rollup) 10 s after the spawn,
summed over the process and all its descendants (the web and network processes), the median of
--rounds; kestu's own memory is its figure less the blank window's. The blank window runs twice a
round: as any WebKitGTK program starts, and with its window's process kept off GL as kestu keeps
its own where there is no GPU render node (Xvfb has none), the closer anchor. Goal: kestu - blank at most
+25 MB RSS and +32 MB PSS on a 20,000-track library.

usage: bench/window_memory.py --build build/release --data DATA-FOLDER [--rounds 3] [--breakdown N]
--breakdown N adds, for the first round, each process's figures beside the blank window's (off
GL) and the N groups of mappings (a library or other file, the heap, anonymous memory) where
they differ most.
The data folder (a scanned library: library.db, search_index/) is copied afresh for every run;
bench/search_side_by_side.py --keep DIR leaves one in DIR/kestu-data.
The rounds measure a user's later starts: one start of kestu beforehand leaves its copy of the
data folder as every start leaves it (the library file brought to this release's layout, the
remote server's TLS key stored) and is printed as the first start; each round copies that one.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BLANK_C = r'''
#include <EGL/egl.h>
#include <stdlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
int main(int argc, char **argv) {
  /* With KEEP_OFF_GL, the window's own process draws without GL as kestu's does on a machine
     without a GPU render node: libEGL reads an empty vendor list at its first call, and GDK
     sets no GLX up. The web process is left as it is in both. */
  int off = getenv("KEEP_OFF_GL") != NULL;
  if (off) {
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", 1);
    eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    setenv("GDK_GL", "disable", 1);
  }
  gtk_init(&argc, &argv);
  if (off) unsetenv("GDK_GL");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
'''


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f'/proc/{p}/task'):
                with open(f'/proc/{p}/task/{task}/children') as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def memory(pid):
    """(RSS, PSS) in MB over the process tree."""
    rss = pss = 0
    for p in descendants(pid):
        try:
            with open(f'/proc/{p}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Rss:'):
                        rss += int(line.split()[1])
                    elif line.startswith('Pss:'):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def mapping_kind(name):
    """The group a mapping of smaps is counted in: the library or file it maps, or the kind of
    anonymous memory."""
    if not name:
        return 'anonymous'
    if name.startswith('['):
        return name.split(':')[0] + ']' if name.startswith('[anon:') else name
    base = os.path.basename(name.split(' (deleted)')[0])
    if name.startswith('/memfd:') or name.startswith('/dev/'):
        return name.split(' ')[0]
    if '.so' in base:
        return base.split('.so')[0] + '.so'
    return base


def breakdown(pid):
    """{(process role, group): [RSS kB, PSS kB]} over the process tree; the role is 'window' for
    the program's own process, else the helper's name (the web and network processes)."""
    groups = {}
    for p in descendants(pid):
        try:
            with open(f'/proc/{p}/comm') as f:
                role = 'window' if p == pid else f.read().strip()
            with open(f'/proc/{p}/smaps') as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        key = None
        for line in lines:
            head = line.split(None, 5)
            if len(head) >= 5 and '-' in head[0] and not head[0].endswith(':'):
                key = (role, mapping_kind(head[5].strip() if len(head) > 5 else ''))
                groups.setdefault(key, [0, 0])
            elif key is not None and head and head[0] in ('Rss:', 'Pss:'):
                groups[key][head[0] == 'Pss:'] += int(head[1])
    return groups


def print_breakdown(ours, theirs, top):
    """Per process, then per group of mappings: kestu's RSS and PSS less the blank window's, the
    largest differences first."""
    roles = sorted({role for role, _ in ours} | {role for role, _ in theirs})
    print(f'\nwhere kestu is above the blank window off GL (round 1, MB; RSS then PSS):')
    for role in roles:
        def total(groups):
            return [sum(v[i] for k, v in groups.items() if k[0] == role) / 1024 for i in (0, 1)]
        k, b = total(ours), total(theirs)
        print(f'  {role:32} {k[0]:7.1f} {k[1]:7.1f}  blank {b[0]:7.1f} {b[1]:7.1f}  '
              f'{k[0] - b[0]:+7.1f} {k[1] - b[1]:+7.1f}')
        kinds = {kind for r, kind in ours if r == role} | {kind for r, kind in theirs if r == role}
        rows = []
        for kind in kinds:
            a, c = ours.get((role, kind), [0, 0]), theirs.get((role, kind), [0, 0])
            rows.append((kind, (a[0] - c[0]) / 1024, (a[1] - c[1]) / 1024, a[0] / 1024))
        rows.sort(key=lambda row: -abs(row[1]))
        for kind, rss, pss, own in rows[:top]:
            print(f'      {kind:44} {rss:+7.1f} {pss:+7.1f}  (kestu {own:.1f})')


def run(args, env, settle, details=None):
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    time.sleep(settle)
    alive = proc.poll() is None
    figures = memory(proc.pid) if alive else None
    if alive and details is not None:
        details.update(breakdown(proc.pid))
    os.killpg(proc.pid, 15)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build/release')
    parser.add_argument('--data', required=True)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--settle', type=float, default=10.0)
    parser.add_argument('--breakdown', type=int, default=0, metavar='N',
                        help='print, for the first round, the N groups of mappings of each process '
                             'where kestu differs most from the blank window off GL')
    options = parser.parse_args()
    kestu = os.path.abspath(os.path.join(options.build, 'app', 'kestu'))
    work = tempfile.mkdtemp(prefix='kestu-window-memory-')
    display = None
    bus = None
    try:
        blank = os.path.join(work, 'blank')
        source = os.path.join(work, 'blank.c')
        with open(source, 'w') as out:
            out.write(BLANK_C)
        flags = subprocess.run(['pkg-config', '--cflags', '--libs', 'webkit2gtk-4.1', 'egl'],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(['cc', '-O2', '-o', blank, source] + flags, check=True)
        number = 90 + os.getpid() % 800
        display = subprocess.Popen(['Xvfb', f':{number}', '-screen', '0', '1600x1000x24',
                                    '-nolisten', 'tcp'], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address'],
                               stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        time.sleep(1)
        home = os.path.join(work, 'home')
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=f':{number}', DBUS_SESSION_BUS_ADDRESS=address,
                   HOME=home, XDG_CACHE_HOME=os.path.join(home, 'cache'),
                   XDG_CONFIG_HOME=os.path.join(home, 'config'), NO_COLOR='1', KESTU_LOG='warn')
        env.pop('WAYLAND_DISPLAY', None)
        # The first start: what a start does once (the library file brought up to date, an
        # index built, the TLS key made) stays in `prepared`, which the rounds copy.
        prepared = os.path.join(work, 'prepared')
        shutil.copytree(options.data, prepared, ignore=shutil.ignore_patterns('kestu.lock'))
        first = run([kestu], dict(env, KESTU_DATA_DIR=prepared), options.settle)
        if first is None:
            print(f'kestu ended before {options.settle} s', file=sys.stderr)
            return 1
        print(f'first  kestu  RSS {first[0]:7.1f} MB  PSS {first[1]:7.1f} MB', flush=True)
        ours, theirs, off_gl = [], [], []
        groups = {}
        for round_ in range(options.rounds):
            data = os.path.join(work, f'data-{round_}')
            shutil.copytree(prepared, data, ignore=shutil.ignore_patterns('kestu.lock'))
            order = [('blank', [blank]), ('kestu', [kestu]), ('no-gl', [blank])]
            if round_ % 2:
                order.reverse()
            for name, args in order:
                extra = {'KEEP_OFF_GL': '1'} if name == 'no-gl' else {}
                details = groups.setdefault(name, {}) if options.breakdown and round_ == 0 else None
                figures = run(args, dict(env, KESTU_DATA_DIR=data, **extra), options.settle,
                              details)
                if figures is None:
                    print(f'{name} ended before {options.settle} s', file=sys.stderr)
                    return 1
                {'kestu': ours, 'blank': theirs, 'no-gl': off_gl}[name].append(figures)
                print(f'round {round_ + 1} {name:6} RSS {figures[0]:7.1f} MB  PSS '
                      f'{figures[1]:7.1f} MB', flush=True)
            shutil.rmtree(data, ignore_errors=True)
        def medians(runs):
            return statistics.median(r for r, _ in runs), statistics.median(p for _, p in runs)
        k_rss, k_pss = medians(ours)
        print(f'\nat {options.settle:.0f} s, medians of {options.rounds}:')
        print(f'{"":26} {"RSS MB":>8} {"PSS MB":>8} {"kestu - it":>18}')
        print(f'{"kestu":26} {k_rss:8.1f} {k_pss:8.1f}')
        for name, runs in (('blank', theirs), ('blank, window off GL', off_gl)):
            b_rss, b_pss = medians(runs)
            print(f'{name:26} {b_rss:8.1f} {b_pss:8.1f} {k_rss - b_rss:+8.1f} {k_pss - b_pss:+8.1f}')
        b_rss, b_pss = medians(off_gl)
        print(f'{"kestu, first start":26} {first[0]:8.1f} {first[1]:8.1f} {first[0] - b_rss:+8.1f} '
              f'{first[1] - b_pss:+8.1f}  (beside the blank window off GL)')
        print('goal: kestu - blank <= +25 MB RSS, +32 MB PSS')
        if options.breakdown:
            print_breakdown(groups['kestu'], groups['no-gl'], options.breakdown)
    finally:
        for proc in (bus, display):
            if proc is not None:
                proc.terminate()
                proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
