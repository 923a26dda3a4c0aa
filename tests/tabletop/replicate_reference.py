#!/usr/bin/python3
# Reference for the replicated piece rotations: each input line holds a rotation as given to the
# encoder (x y z w, not normalised) and the rotation decoded from its wire words. scipy's Rotation
# normalises the first; the script prints the largest angle in radians between the two, one line
# per group of lines (groups are separated by a blank line).
import sys

import numpy as np
from scipy.spatial.transform import Rotation


def main():
    worst = 0.0
    for line in sys.stdin:
        v = [float(x) for x in line.split()]
        if not v:
            print("%.9f" % worst)
            worst = 0.0
            continue
        given = Rotation.from_quat(v[0:4])
        decoded = Rotation.from_quat(v[4:8])
        angle = (given.inv() * decoded).magnitude()
        worst = max(worst, float(np.abs(angle)))
    print("%.9f" % worst)


if __name__ == "__main__":
    main()
