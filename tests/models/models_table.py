"""Table-structure artefacts: encoder models of the exact contract (float [1, 3, 488, 488] in,
[1, 256, 96] out) and decoder weight files of the exact size, plus a golden decoding of the
random weights computed by an independent numpy reference of the attention-GRU decoder."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save, save_fixed_layout

T, D, N, K, L, S = 256, 96, 256, 50, 8, 501
SHAPES = [  # name, shape (input-major layers, row-per-gate GRU matrices)
    ("i2h_w", (D, N)), ("h2h_w", (N, N)), ("h2h_b", (N,)), ("score_w", (N,)),
    ("struct_fc1_w", (N, N)), ("struct_fc1_b", (N,)), ("struct_fc2_w", (N, K)),
    ("struct_fc2_b", (K,)), ("loc_fc1_w", (N, N)), ("loc_fc1_b", (N,)), ("loc_fc2_w", (N, L)),
    ("loc_fc2_b", (L,)), ("gru_w_ih", (3 * N, D + K)), ("gru_w_hh", (3 * N, N)),
    ("gru_b_ih", (3 * N,)), ("gru_b_hh", (3 * N,)),
]
DECODER_BYTES = 2189544
END_CLASS = K - 1
MAX_REPEATS = 95


def features():
    rng = np.random.default_rng(7)
    return rng.normal(0.0, 1.0, (T, D)).astype(np.float32)


def random_weights():
    """Seed and scales picked so the golden path holds a cell token, ends on the repeat limit
    and never passes a near tie between the two best classes."""
    rng = np.random.default_rng(20)
    w = {}
    for name, shape in SHAPES:
        if len(shape) == 1:
            fan_in = N
        else:  # input-major layers read rows, GRU matrices columns
            fan_in = shape[1] if name.startswith("gru") else shape[0]
        w[name] = rng.normal(0.0, 1.0 / np.sqrt(fan_in), shape).astype(np.float32)
    w["gru_w_ih"][:, D:] *= 3.0  # the previous class steers the next one
    w["gru_w_hh"] *= 1.5
    w["struct_fc2_w"] *= 3.0
    w["struct_fc2_b"][END_CLASS] = -20.0  # no end class: decoding runs into a limit
    return w


def write_weights(w, path):
    with open(path, "wb") as f:
        for name, shape in SHAPES:
            a = np.ascontiguousarray(w[name], dtype="<f4")
            assert a.shape == shape, name
            f.write(a.tobytes())
    assert sum(int(np.prod(s)) for _, s in SHAPES) * 4 == DECODER_BYTES


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def reference_decode(f, w):
    """The decoder in float64: recorded classes, locations (steps x 8), softmax of each step,
    and the smallest gap between the two best scores along the way."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    f = f.astype(np.float64)
    P = f @ w["i2h_w"]
    h = np.zeros(N)
    prev, last, run = 0, -1, 0
    classes, locs, probs, min_gap = [], [], [], np.inf
    while len(classes) < S:
        q = w["h2h_b"] + h @ w["h2h_w"]
        a = np.tanh(P + q) @ w["score_w"]
        u = np.exp(a - a.max())
        g = (f * u[:, None]).sum(0) / u.sum()
        x = np.concatenate([g, np.eye(K)[prev]])
        xi = w["gru_w_ih"] @ x + w["gru_b_ih"]
        xh = w["gru_w_hh"] @ h + w["gru_b_hh"]
        r = sigmoid(xi[:N] + xh[:N])
        z = sigmoid(xi[N:2 * N] + xh[N:2 * N])
        n = np.tanh(xi[2 * N:] + r * xh[2 * N:])
        h = (1 - z) * n + z * h
        s = w["struct_fc2_b"] + (w["struct_fc1_b"] + h @ w["struct_fc1_w"]) @ w["struct_fc2_w"]
        top2 = np.sort(s)[-2:]
        min_gap = min(min_gap, top2[1] - top2[0])
        c = int(np.argmax(s))
        if c == END_CLASS:
            break
        if c == last:
            if run >= MAX_REPEATS:
                break
            run += 1
        else:
            run, last = 1, c
        prev = c
        classes.append(c)
        z2 = w["loc_fc2_b"] + (w["loc_fc1_b"] + h @ w["loc_fc1_w"]) @ w["loc_fc2_w"]
        locs.append(sigmoid(z2))
        e = np.exp(s - s.max())
        probs.append(e / e.sum())
    return classes, np.array(locs), np.array(probs), min_gap


def decoder_random(path):
    write_weights(random_weights(), path)


def features_random(path):
    features().tofile(path)


def decoder_random_golden(path):
    classes, locs, probs, gap = reference_decode(features(), random_weights())
    assert gap > 1e-3, f"golden path passes a near tie ({gap})"
    with open(path, "w") as f:
        f.write(" ".join(str(c) for c in classes) + "\n")
        for row in locs:
            f.write(" ".join(f"{v:.9g}" for v in row) + "\n")
        f.write(" ".join(f"{p.max():.9g}" for p in probs) + "\n")


def _encoder(path, out_shape, name):
    x = helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, 488, 488])
    y = helper.make_tensor_value_info("feat", TensorProto.FLOAT, out_shape)
    feats = np.resize(features(), out_shape).astype(np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["pixels"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["feats", "nothing"], ["feat"]),
    ]
    inits = [numpy_helper.from_array(feats, "feats"),
             numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    save(helper.make_graph(nodes, name, [x], [y], initializer=inits), path)


def encoder_fixed(path):
    """Ignores the page: always the features of features()."""
    _encoder(path, [1, T, D], "table_encoder_fixed")


def encoder_short(path):
    """[1, 128, 96]: breaks the output contract, so every run fails."""
    _encoder(path, [1, 128, D], "table_encoder_short")


MODELS = {
    "table_encoder_fixed.onnx": encoder_fixed,
    "table_encoder_short.onnx": encoder_short,
    "table_decoder_random.bin": decoder_random,
    "table_features_random.bin": features_random,
    "table_decoder_random_golden.txt": decoder_random_golden,
}


def layout_one_table(path):
    """Layout stand-in: one table region (label 21) at (50, 40)-(450, 240) in page pixels,
    whatever the page."""
    save_fixed_layout(path, "table_layout", [[21, 0.95, 50, 40, 450, 240, 0]])


MODELS["table_layout_one.onnx"] = layout_one_table
