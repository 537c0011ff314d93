# shellcheck shell=bash
# Row mask1000: the mask row with 1000 concurrent connections (whatever the command line says).
# Every listening socket has a backlog of 4096 (travine: one per loop, each loop serving all;
# nginx: one per worker, reuseport; HAProxy: one). Each run also reports wrk's socket errors
# (connect, read, write, timeout) and non-2xx answers and the kernel's TcpExtListenOverflows,
# TcpExtListenDrops and TcpExtTCPSynRetrans over the measured run (nstat before and after; they
# count the whole host, the upstream's listener and other work on it included). The proxy's
# status check waits up to 20 s for "objects" to reach 0 (its exchanges may take up to their
# 15-second limit), and the row checks that no role process was restarted.

row_mask1000() { mask_many 1000; }
