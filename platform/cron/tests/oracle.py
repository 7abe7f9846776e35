#!/usr/bin/env python3
# Reference run times for the cron oracle test, from python3-croniter.
# Input lines: "<five or six croniter fields>\t<years: '*' or comma list>\t<epoch seconds>\t<count>".
# Output lines: the next <count> run times strictly after the instant as epoch seconds, separated
# by blanks (fewer when the schedule runs out), or "error <text>" when croniter refuses the line.
import sys
from datetime import datetime, timezone

from croniter import croniter


def main():
    for line in sys.stdin:
        expr, years, epoch, count = line.rstrip("\n").split("\t")
        allowed = None if years == "*" else {int(y) for y in years.split(",")}
        last_year = None if allowed is None else max(allowed)
        start = datetime.fromtimestamp(int(epoch), tz=timezone.utc)
        out = []
        try:
            it = croniter(expr, start, day_or=False)
            while len(out) < int(count):
                t = it.get_next(datetime)
                if last_year is not None and t.year > last_year:
                    break
                if allowed is None or t.year in allowed:
                    out.append(str(int(t.timestamp())))
                elif t.year < last_year:
                    # Jump to the next allowed year instead of walking through the years between.
                    y = min(a for a in allowed if a > t.year)
                    jump = datetime(y, 1, 1, tzinfo=timezone.utc).timestamp() - 1
                    it = croniter(expr, datetime.fromtimestamp(jump, tz=timezone.utc), day_or=False)
        except Exception as e:  # no further date (croniter gives up) ends the list
            if type(e).__name__ not in ("CroniterBadDateError", "OverflowError"):
                print("error " + str(e).replace("\n", " "))
                continue
        print(" ".join(out))
        sys.stdout.flush()


main()
