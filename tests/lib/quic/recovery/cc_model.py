#!/usr/bin/python3
"""Reference window models for the recovery tests, written from RFC 9002 (NewReno, section 7 and
appendix B) and RFC 9438 (CUBIC, section 4) in bytes. Reads a trace, one event per line:
    ack <size> <send_time_us> <now_us> <smoothed_rtt_us>
    loss <send_time_us> <now_us>
and prints the congestion window after every event. Argument: newreno | cubic.
Where the RFCs leave a choice, the model takes the sender's: the first epoch after slow start
starts with W_max = cwnd and K = 0, and the Reno-friendly estimate is compared with the target."""
import math
import sys

MSS = 1200
algo = sys.argv[1]
cwnd = min(10 * MSS, max(14720, 2 * MSS))
ssthresh = math.inf
recovery_start = None
# CUBIC state (RFC 9438 4.1-4.6): C = 0.4, beta = 0.7, alpha = 3(1-beta)/(1+beta).
C, BETA = 0.4, 0.7
ALPHA = 3 * (1 - BETA) / (1 + BETA)
w_max = 0
epoch = None
k_us = 0
w_est = 0
out = []
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == 'ack':
        size, sent, now, srtt = map(int, f[1:])
        if recovery_start is not None and sent <= recovery_start:
            out.append(cwnd)
            continue
        recovery_start = None
        if cwnd < ssthresh:
            cwnd += size                                   # slow start
        elif algo == 'newreno':
            cwnd += MSS * size // cwnd                      # RFC 9002 7.3.3
        else:
            if epoch is None:
                epoch = now
                w_est = cwnd
                if cwnd < w_max:
                    k_us = math.floor(1e6 * ((w_max - cwnd) / (C * MSS)) ** (1 / 3))   # eq. 2
                else:
                    w_max, k_us = cwnd, 0
            t = now + srtt - epoch                          # W_cubic(t + RTT), 4.2
            w_cubic = C * ((t - k_us) / 1e6) ** 3 * MSS + w_max
            target = cwnd if w_cubic < cwnd else min(w_cubic, cwnd + cwnd // 2)
            target = int(target)
            w_est += int(MSS * ALPHA * size / cwnd)         # 4.3
            if target < w_est:
                cwnd = w_est
            else:
                cwnd += size * ((target - cwnd) * MSS // cwnd) // MSS   # 4.4/4.5 per acked bytes
        out.append(cwnd)
    elif f[0] == 'loss':
        sent, now = map(int, f[1:])
        if recovery_start is not None and sent <= recovery_start:
            out.append(cwnd)
            continue
        recovery_start = now
        if algo == 'newreno':
            new = cwnd // 2                                 # kLossReductionFactor 0.5
        else:
            w_max = int(cwnd * (1 + BETA) / 2) if cwnd < w_max else cwnd   # fast convergence, 4.7
            epoch = None
            new = int(cwnd * BETA)
        cwnd = ssthresh = max(new, 2 * MSS)                 # kMinimumWindow
        out.append(cwnd)
print('\n'.join(str(w) for w in out))
