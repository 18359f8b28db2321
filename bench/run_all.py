"""Run every benchmark under bench/ in turn (each is a script with a main()),
or only those named on the command line."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
only = set(sys.argv[1:])
for script in sorted(here.glob("*.py")):
    if script.name == "run_all.py" or (only and script.stem not in only):
        continue
    print(f"== {script.stem}", flush=True)
    runpy.run_path(str(script), run_name="__main__")
    print(flush=True)
