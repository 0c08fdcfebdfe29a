"""Shapes."""
import enum
from dataclasses import dataclass

MAX_SIZE = 10
_DEBUG = True
value = 3
__all__ = ["Point"]
A, B = 1, 2
T = TypeVar("T")
UserId = NewType("UserId", int)
Mode = enum.Enum
Handler = Callable[[int], None]
handler = lambda e: e
X: Final = compute()


@dataclass
class Point:
    """A point."""
    x: int = 0
    _y: float

    def __init__(self, x):
        self.x = x
        self.z = 2
        def inner():
            pass

    def _hide(self):
        class Local:
            pass

    class _Inner:
        def m(self):
            pass


def _helper():
    pass


def __getattr__(name):
    pass


type Vec[T] = list[T]


def indented(lines):
    result = []
    for line in lines:
        if line:
            result.append("    " + line)
        else:
            result.append(line)
    return f"""{len(result)} lines:
{chr(10).join(result)}
"""
