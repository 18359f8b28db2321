"""LinkedList and LruCache: node lists in region files, and the cache built on one."""
import os

import pytest

from conftest import run_python


def test_list_order_reuse_and_removal(q, scratch):
    l = q.LinkedList(os.path.join(scratch, "l"), 8, 8)
    assert repr(l) == "<quenlor.LinkedList len=0 capacity=8>" and (l.capacity, l.element_size) == (8, 8)
    l.push_back(b"a" * 8)
    l.push_front(b"b" * 8)
    assert l.pop_back() == b"a" * 8 and l.pop_front() == b"b" * 8
    assert l.pop_back() is None and l.pop_front() is None and len(l) == 0
    i = l.push_back(b"c" * 8)
    assert l.remove(i) == b"c" * 8
    with pytest.raises(OSError, match=r"(?m)^removing a node: InvalidHandle$"):
        l.remove(i)  # already removed: refused, the list intact
    assert l.get(i) == b"c" * 8, "a removed node reads as it was left"
    assert l.push_back(b"d" * 8) == i, "the last freed is the first reused"
    assert len(l) == 1
    for bad in (0, 8):
        with pytest.raises(OSError, match=r"(?m)^reading a node: InvalidHandle$"):
            l.get(bad)
    with pytest.raises(OSError, match=r"(?m)^removing a node: InvalidHandle$"):
        l.remove(0)
    with pytest.raises(OverflowError):
        l.get(2**32)
    with pytest.raises(OSError, match=r"(?m)^adding at the back: Region\(PayloadTooLarge\)$"):
        l.push_back(b"short")
    with pytest.raises(TypeError):
        l.push_back("a string")
    with l as same:
        assert same is l
    assert q.LinkedList.open(os.path.join(scratch, "l"), 8, 8).pop_front() == b"d" * 8


def test_list_capacities_and_batches(q, scratch):
    path = os.path.join(scratch, "l")
    for capacity in (0, 1):
        with pytest.raises(OSError, match=r"(?m)^opening the list: Region\(LayoutMismatch\)$"):
            q.LinkedList(path, capacity, 8)
    assert os.listdir(scratch) == []
    two = q.LinkedList(path, 2, 8)
    two.push_back(b"x" * 8)
    with pytest.raises(OSError, match=r"(?m)^adding at the back: Region\(Full\)$"):
        two.push_back(b"y" * 8)
    with pytest.raises(OSError, match=r"(?m)^adding at the front: Region\(Full\)$"):
        two.push_front(b"y" * 8)
    three = q.LinkedList(os.path.join(scratch, "three"), 3, 8)
    assert three.push_back_many([]) == []
    with pytest.raises(OSError, match=r"(?m)^adding at the back: Region\(Full\)$"):
        three.push_back_many([b"1" * 8, bytearray(b"2" * 8), b"3" * 8])
    assert len(three) == 2 and three.pop_front() == b"1" * 8
    with pytest.raises(TypeError):
        three.push_back_many("abcdefgh")


@pytest.mark.parametrize("alignment", [0, 1, 2, 3, 4])
def test_small_alignments_give_one_node_size(q, scratch, alignment):
    path = os.path.join(scratch, "l")
    q.LinkedList(path, 4, 8, alignment)
    # 64 header bytes, 4 links rounded to 4, then 4 nodes of 16 bytes.
    assert os.path.getsize(path) == 80 + 4 * 16


def test_one_alignment_rule_stated_once(q, scratch):
    """0 to 4 all mean 4, the powers of two from 8 up to 2^31 are taken, and everything else is
    refused, made or opened, with a note that states that one rule. A list made with 3 opens
    with any of 0 to 4, which lay it out alike."""
    rule = "alignment must be 0 to 4, each meaning 4, or a power of two from 8 to 2147483648"
    for alignment in (5, 6, 7, 12, 2**32):
        for make, context in ((q.LinkedList, "opening the list"), (q.LinkedList.open, "attaching to the list")):
            with pytest.raises(OSError) as info:
                make(os.path.join(scratch, "bad"), 4, 8, alignment)
            assert str(info.value) == f"{context}: Region(LayoutMismatch)"
            assert info.value.__notes__[1] == f"{rule}; given alignment={alignment}"
    assert os.listdir(scratch) == []
    three = os.path.join(scratch, "three")
    made = q.LinkedList(three, 4, 8, 3)
    for alignment in range(5):
        q.LinkedList.open(three, 4, 8, alignment).push_back(bytes([alignment]) * 8)
        assert made.pop_front() == bytes([alignment]) * 8
    q.LinkedList(os.path.join(scratch, "eight"), 4, 8, 8)


def test_list_geometry_edges(q, scratch):
    with pytest.raises(OSError, match=r"(?m)^opening the list: Region\(LayoutMismatch\)$"):
        q.LinkedList(os.path.join(scratch, "six"), 4, 8, 6)
    five = os.path.join(scratch, "five")
    q.LinkedList(five, 4, 5)
    assert os.path.getsize(five) == 80 + 4 * 16, "element 5: links at 8, nodes of 16"
    eight = os.path.join(scratch, "eight")
    q.LinkedList(eight, 4, 8, 1)
    reopened = q.LinkedList.open(eight, 4, 5, 1)  # the same node size: the file records no element size
    assert reopened.push_back(b"12345") == 1
    with pytest.raises(OSError, match=r"(?m)^attaching to the list: Region\(IoError\(NotFound\)\)$"):
        q.LinkedList.open(os.path.join(scratch, "missing"), 4, 8)


def test_cache_eviction_order(q, scratch):
    a, b, c = b"a" * 8, b"b" * 8, b"c" * 8
    cache = q.LruCache(os.path.join(scratch, "g"), 2, 8, 8)
    assert repr(cache) == "<quenlor.LruCache 0 of 2>"
    assert cache.put(a, a) is False and cache.put(b, b) is False
    assert cache.get(a) == a
    cache.put(c, c)
    assert cache.get(a) is None and b in cache and c in cache, "a read is not a use"
    touched = q.LruCache(os.path.join(scratch, "t"), 2, 8, 8)
    touched.put(a, a)
    touched.put(b, b)
    assert touched.touch(a) is True and touched.touch(c) is False
    touched.put(c, c)
    assert touched.get(b) is None and touched.get(a) == a
    by_get = q.LruCache(os.path.join(scratch, "gt"), 2, 8, 8)
    by_get.put(a, a)
    by_get.put(b, b)
    assert by_get.get_and_touch(a) == a and by_get.get_and_touch(c) is None
    by_get.put(c, c)
    assert by_get.get_many([a, bytearray(b), c]) == [a, None, c]
    assert by_get.put(a, b) is True and by_get.get(a) == b and len(by_get) == 2
    assert by_get.remove(a) == b and by_get.remove(a) is None and len(by_get) == 1
    assert (by_get.capacity, by_get.key_size, by_get.value_size) == (2, 8, 8)


def test_cache_batches_and_messages(q, scratch):
    path = os.path.join(scratch, "c")
    cache = q.LruCache(path, 3, 8, 4)
    assert cache.put_many([]) == 0 and cache.get_many([]) == []
    pairs = [(bytes([i]) * 8, bytes([i]) * 4) for i in range(5)]
    assert cache.put_many(pairs) == 5
    assert cache.get_many([k for k, _ in pairs]) == [None, None] + [v for _, v in pairs[2:]]
    with pytest.raises(OSError, match=r"(?m)^reading: WrongSize \{ expected: 8, found: 3 \}$"):
        cache.get(b"abc")
    with pytest.raises(OSError, match=r"(?m)^inserting: WrongSize \{ expected: 8, found: 3 \}$"):
        cache.put(b"abc", b"1234")
    with pytest.raises(OSError, match=r"(?m)^inserting: WrongSize \{ expected: 4, found: 1 \}$"):
        cache.put(b"k" * 8, b"1")
    with pytest.raises(OSError, match=r"(?m)^looking up: WrongSize \{ expected: 8, found: 3 \}$"):
        b"abc" in cache
    with pytest.raises(TypeError):
        cache.put("12345678", b"1234")
    with pytest.raises(TypeError):
        cache.get_many("12345678")
    with cache as same:
        assert same is cache
    assert q.LruCache(path, 3, 8, 4).get(pairs[4][0]) == pairs[4][1], "a second object sees the entries"


def test_cache_constructor_and_open(q, scratch):
    path = os.path.join(scratch, "c")
    with pytest.raises(ValueError, match=r"(?m)^capacity must be at least one$"):
        q.LruCache(path, 0, 8, 8)
    with pytest.raises(OSError, match=r"(?m)^opening the cache: WrongSize \{ expected: 1, found: 0 \}$"):
        q.LruCache(path, 4, 0, 8)
    with pytest.raises(OSError, match=r"(?m)^opening the cache: Map\(PayloadTooLarge\)$"):
        q.LruCache(path, 4, 45, 8)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match=r"(?m)^attaching to the cache: ZeroCapacity$"):
        q.LruCache.open(path, 0, 8, 8)
    with pytest.raises(OSError, match=r"(?m)^attaching to the cache: Map\(IoError\(NotFound\)\)$"):
        q.LruCache.open(path, 4, 8, 8)
    with pytest.raises(OverflowError):
        q.LruCache(path, 2**32, 8, 8)
    q.LruCache(path, 4, 44, 8)
    assert os.path.getsize(path + ".lrumap.bin") == 64 + 64 * 32
    q.LruCache(os.path.join(scratch, "big"), 5, 8, 8)
    assert os.path.getsize(os.path.join(scratch, "big") + ".lrumap.bin") == 64 + 64 * 40
    with pytest.raises(OSError, match=r"(?m)^opening the cache: Map\(LayoutMismatch\)$"):
        q.LruCache(os.path.join(scratch, "big"), 6, 8, 8)
    with pytest.raises(OSError, match=r"(?m)^opening the cache: List\(Region\(LayoutMismatch\)\)$"):
        q.LruCache(path, 3, 44, 8)  # the same index (32 entries), another list


def test_cache_shared_between_processes(q, scratch):
    path = os.path.join(scratch, "c")
    cache = q.LruCache(path, 16, 8, 8)
    run_python(
        """
        import _quenlor as q, sys
        c = q.LruCache.open(sys.argv[1], 16, 8, 8)
        for i in range(20):
            c.put(bytes([i]) * 8, bytes([i]) * 8)
        """,
        path,
    )
    assert len(cache) == 16 and cache.get(bytes([19]) * 8) == bytes([19]) * 8 and cache.get(b"\0" * 8) is None
