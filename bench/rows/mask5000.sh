# shellcheck shell=bash
# Row mask5000: the mask1000 row with 5000 concurrent connections.

row_mask5000() { mask_many 5000; }
