#!/usr/bin/env python3
"""The flash-sorting tool's campaign: two seeds end with a last line of zeros, and the judge sees a
result tampered with after the run (a failed port reported passed, the results of two ports
swapped, a disk without a fault reported failed, a passed disk read back with another identity) on
the same seeds.

    sorter_judge_test.py --build BUILD
"""
import sys

import program_campaign

# Seed 4 holds failing disks (write-protected, hanging) beside disks without a fault.
SEEDS = "2,4"
PLANTS = (("wrong_pass", "wrong_pass"), ("swapped_ports", "wrong_socket"), ("fault_free_failed", "fault_free"),
          ("wrong_identity", "wrong_pass"))

if __name__ == "__main__":
    sys.exit(program_campaign.judge_test("ChipGrade_MP_9930", SEEDS, 2, PLANTS))
