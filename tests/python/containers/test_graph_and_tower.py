"""Graph and Tower from Python: the faces, the messages, the panics and where they fall,
and a second process reading what the first wrote."""
import os
import pathlib

import pytest

from conftest import assert_refused, run_python

NONE = 4294967295


# ---- Graph --------------------------------------------------------------------------------

def test_graph_nodes_edges_and_repr(q, scratch):
    g = q.Graph(os.path.join(scratch, "g"), 4, 3)
    assert sorted(os.listdir(scratch)) == ["g.edges.bin", "g.nodes.bin"]
    assert (g.node_count, g.edge_count, g.max_nodes, g.max_edges) == (0, 0, 4, 3)
    a, b = g.add_nodes([10, 20])
    assert g.node_value(a) == 10 and g.out_degree(b) == 0 and g.neighbors(b) == []
    e0 = g.add_edge(a, b, 1)
    assert repr(g) == "<quenlor.Graph 2 nodes, 1 edges>"
    e1, e2 = g.add_edges([(a, b, 2), (a, a, 3)])
    assert g.neighbors(a) == [(e2, a, 3), (e1, b, 2), (e0, b, 1)]
    with pytest.raises(OSError, match=r"(?m)^adding an edge: Region\(Full\)$"):
        g.add_edge(a, b, 4)
    assert g.remove_edge(a, e1) == 2 and g.remove_edge(a, e1) is None
    assert g.remove_edge(b, e0) is None and g.edge_count == 2
    assert g.add_edge(b, a, 9) == e1  # the freed slot comes back
    assert g.out_degree(a) == 2 and g.out_degree(b) == 1

    with pytest.raises(OSError, match="(?m)^adding an edge: InvalidNode$"):
        g.add_edge(NONE, 0, 1)
    with pytest.raises(OSError, match="(?m)^adding an edge: InvalidNode$"):
        g.add_edge(0, 4, 1)
    assert g.node_value(NONE) is None and g.out_degree(NONE) is None and g.neighbors(NONE) == []
    g.add_nodes([1, 2])
    with pytest.raises(OSError, match=r"(?m)^adding a node: Region\(Full\)$"):
        g.add_nodes([5])
    with pytest.raises(TypeError):
        g.add_edges([(0, 1)])
    with pytest.raises(OverflowError):
        g.add_edge(2**32, 0, 1)
    g.flush()
    g.flush_async()
    with g as same:
        assert same is g
    with pytest.raises(KeyError):
        with g:
            raise KeyError("passes through")


def test_graph_sizes_refusals_and_paths(q, scratch):
    path = os.path.join(scratch, "g")
    for nodes, edges in ((0, 10), (10, 0)):
        with pytest.raises(ValueError, match=r"(?m)^a graph holds at least one node and one edge$"):
            q.Graph(path, nodes, edges)
    assert_refused(lambda: q.Graph(path, NONE, 10), "capacity must be < u32::MAX")
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match=r"(?m)^opening the graph: Region\(LayoutMismatch\)$"):
        q.Graph(path, 1_073_741_808, 10)
    assert os.listdir(scratch) == []
    assert_refused(lambda: q.Graph(path, 10, NONE), "capacity must be < u32::MAX")
    assert os.listdir(scratch) == []  # the node file made first goes with the refusal
    assert q.Graph(pathlib.Path(path), 3, 3).node_count == 0  # a path-like is a path
    with pytest.raises(OSError, match=r"^opening the graph: Region\(IoError\(InvalidInput\)\)"):
        q.Graph("/", 3, 3)
    with pytest.raises(OSError, match=r"(?m)^attaching to the graph: Region\(IoError\(NotFound\)\)$"):
        q.Graph.open(os.path.join(scratch, "none"), 3, 3)
    q.Graph(os.path.join(scratch, "odd"), 7, 5)
    assert os.path.getsize(os.path.join(scratch, "odd.nodes.bin")) == 64 + 20 * 7
    with pytest.raises(OSError, match=r"(?m)^attaching to the graph: Region\(LayoutMismatch\)$"):
        q.Graph.open(os.path.join(scratch, "odd"), 7, 6)


def test_graph_shared_and_observed(q, scratch):
    path = os.path.join(scratch, "g")
    g = q.Graph(path, 8, 8)
    with g.observe() as reg:
        a = g.add_node(1)
        g.add_edge(a, a, 5)
        g.neighbors(a)
        g.neighbors(NONE)  # refused: empty
        g.remove_edge(a, 7)  # nothing removed: empty
        q.sidecar_scan_now()
        assert reg.stats().op_kind_counts[:5] == [0, 1, 1, 2, 1]
    run_python(f"""
        import _quenlor as q
        g = q.Graph.open({path!r}, 8, 8)
        assert g.neighbors(0)[0][1:] == (0, 5), g.neighbors(0)
        g.add_edge(0, 0, 6)
    """)
    assert [v for _, _, v in g.neighbors(a)] == [6, 5]


# ---- Tower --------------------------------------------------------------------------------

def levels(scratch, *capacities):
    return [(os.path.join(scratch, f"level{i}"), c) for i, c in enumerate(capacities)]


def test_tower_paths_and_refusals(q, scratch):
    t = q.Tower(os.path.join(scratch, "t"), 16, 8, levels(scratch, 4, 8))
    assert t.depth == 3 and t.value_size == 8 and len(t) == 0
    p1, p2 = t.append_many([b"11111111", list(b"22222222")])
    assert len(p1) == 3 and t.get(p1) == b"11111111" and t.get_many([p1, p2]) == [b"11111111", b"22222222"]
    assert repr(t) == "<quenlor.Tower 3 deep, 2 values of 8 bytes>"
    p3 = t.insert_at_top(p1[0], b"33333333")
    assert p3[0] == p1[0] and t.get(p3) == b"33333333"
    with pytest.raises(OSError, match=r"(?m)^reading a value: BrokenAtLevel\(1\)$"):
        t.get(p1)
    with pytest.raises(OSError, match=r"(?m)^reading path 1: BrokenAtLevel\(1\)$"):
        t.get_many([p2, p1])
    with pytest.raises(ValueError, match="^reading a value: this tower wants 3 where 2 was given$"):
        t.get(p1[:2])
    with pytest.raises(OSError, match=r"(?m)^reading a value: NilAtLevel\(2\)$"):
        t.get([p2[0], p2[1], NONE])
    with pytest.raises(OSError, match=r"(?m)^reading a value: Region\(InvalidPtr\)$"):
        t.get([4, 0, 0])
    with pytest.raises(ValueError, match="(?m)^storing a value: this tower wants 8 where 3 was given$"):
        t.append(b"123")
    assert len(t) == 3
    with pytest.raises(OSError, match=r"(?m)^storing a value: Region\(InvalidPtr\)$"):
        t.insert_at_top(NONE, b"44444444")
    assert len(t) == 4  # the value was stored before the top place was refused
    t.append_many([b"55555555", b"66666666"])
    with pytest.raises(OSError, match=r"(?m)^storing a value: Region\(Full\)$"):
        t.append(b"77777777")  # level 0 holds 4 places
    assert len(t) == 6
    with pytest.raises(TypeError):
        t.append_many([b"88888888", "x"])
    assert len(t) == 6
    t.flush()
    with t as same:
        assert same is t
    with pytest.raises(KeyError):
        with t:
            raise KeyError("passes through")


def test_tower_depth_one_shapes_and_attach(q, scratch):
    path = os.path.join(scratch, "t")
    with pytest.raises(ValueError, match=r"(?m)^opening the tower: this tower wants 1 where 0 was given$"):
        q.Tower(path, 16, 0, [])
    with pytest.raises(ValueError, match=r"(?m)^attaching to the tower: this tower wants 1 where 0 was given$"):
        q.Tower.open(path, 16, 0, [])
    assert os.listdir(scratch) == []
    t = q.Tower(path, 16, 8, [])
    p = t.append(b"12345678")
    assert p == [p[0]] and t.get(p) == b"12345678" and t.depth == 1
    other = t.insert_at_top(0, b"abcdefgh")
    assert len(other) == 1 and t.get(other) == b"abcdefgh" and t.get(p) == b"12345678"
    with pytest.raises(ValueError, match="^reading a value: this tower wants 1 where 2 was given$"):
        t.get([0, 0])
    assert q.Tower(pathlib.Path(path), 16, 8, []).depth == 1  # a path-like is a path
    with pytest.raises(TypeError):
        q.Tower(path, 16, 8, [(path + ".l",)])
    with pytest.raises(OSError, match=r"(?m)^attaching to the tower: Region\(IoError\(NotFound\)\)$"):
        q.Tower.open(os.path.join(scratch, "none"), 16, 8, [])
    with pytest.raises(OSError, match=r"(?m)^attaching to the tower: Region\(LayoutMismatch\)$"):
        q.Tower.open(path, 16, 9, [])
    run_python(f"""
        import _quenlor as q
        t = q.Tower.open({path!r}, 16, 8, [])
        assert t.get({p!r}) == b"12345678"
    """)
