"""The demo: what the module offers, then two processes exchanging items through a Channel."""
import pathlib
import runpy

import _quenlor

classes = [name for name in _quenlor.__all__
           if isinstance(getattr(_quenlor, name), type) and not issubclass(getattr(_quenlor, name), BaseException)]
print(f"_quenlor: {len(classes)} classes so far ({', '.join(classes)})\n")
runpy.run_path(str(pathlib.Path(__file__).with_name("channel_pingpong.py")), run_name="__main__")
