"""What the module offers so far: its classes, exceptions and functions."""
import _quenlor

print(_quenlor.__doc__)
print(_quenlor.boundary_note())
for name in _quenlor.__all__:
    obj = getattr(_quenlor, name)
    kind = "class" if isinstance(obj, type) else type(obj).__name__
    print(f"  {name:28} {kind}")
