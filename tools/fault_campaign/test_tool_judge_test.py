#!/usr/bin/env python3
"""The test tool's campaign: a few seeds end with a last line of zeros, and the judge sees a
result tampered with after the run (a failed port reported passed, the results of two ports
swapped) on the same seeds.

    test_tool_judge_test.py --build BUILD
"""
import sys

import program_campaign

SEEDS = "1-4"
PLANTS = (("wrong_pass", "wrong_pass"), ("swapped_ports", "wrong_socket"))

if __name__ == "__main__":
    sys.exit(program_campaign.judge_test("ZQL_Test", SEEDS, 4, PLANTS))
