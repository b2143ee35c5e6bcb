"""RaBitQ results seen from Python: pinned records and estimates, code layouts, fitting, reprs, copies."""

import gc
import math

import numpy as np
import pytest

import vorn

Q = vorn.RaBitQQuantizer
FLOAT_ATTRIBUTES = ["delta", "vl", "f_add", "f_rescale", "f_error", "residual_norm"]


def sample(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def f32_sum_of_squares(values):
    total = np.float32(0.0)
    for v in values:
        total = np.float32(total + np.float32(v) * np.float32(v))
    return total


# Inputs of the pinned records: a data vector and a centroid, both exact float32 values.
GOLDEN_VECTOR = [
    0.5910404324531555, 1.8185948133468628, -1.059672236442566, -1.5455290079116821,
    1.4579380750656128, 1.1698343753814697, -1.7593915462493896, -0.7164585590362549,
]
GOLDEN_CENTROID = [
    0.25, 0.13507556915283203, -0.10403671115636826, -0.24749812483787537,
    -0.16341090202331543, 0.07091554999351501, 0.2400425672531128, 0.1884755641222,
]
GOLDEN_QUERY = [
    1.5, 0.9324149489402771, -0.3408031463623047, -1.3561081886291504,
    -1.345137596130371, -0.31619369983673096, 0.9520393013954163, 1.4997879266738892,
]


@pytest.mark.parametrize(
    "total_bits, codes, factor_bits, estimate_bits",
    [
        (1, [1, 1, 0, 1, 1, 0, 0, 1],
         [0x400932ED, 0xBF8932ED, 0x41633A2F, 0xC0D3FDFC, 0x407FC3BD, 0x40712F59], 0x41F0E3C0),
        (4, [13, 15, 5, 8, 14, 7, 0, 10],
         [0x3E8811A2, 0xBFFF2110, 0x41633A2F, 0xBF0A2EFF, 0x3F2CBD2C, 0x40712F59], 0x41D07849),
        (8, [197, 252, 98, 139, 210, 125, 24, 158],
         [0x3C9AC4D6, 0xC01A2A11, 0x41633A2F, 0xBD1AC4EB, 0x3BFC7BF7, 0x40712F59], 0x41C416E4),
    ],
)
def test_pinned_records_and_estimates(float32_bits, total_bits, codes, factor_bits, estimate_bits):
    quantizer = Q(8, 1, total_bits)
    quantizer.set_centroid(GOLDEN_CENTROID)
    for vector in (GOLDEN_VECTOR, np.array(GOLDEN_VECTOR, dtype=np.float32), tuple(GOLDEN_VECTOR)):
        record = quantizer.quantize(vector)
        assert record.dimension == 8
        assert record.ex_bits == total_bits - 1
        assert record.codes == codes
        assert [float32_bits(getattr(record, name)) for name in FLOAT_ATTRIBUTES] == factor_bits
        assert repr(record) == f"QuantizedVector(dimension=8, ex_bits={total_bits - 1}, residual_norm=3.7685)"
    for query in (GOLDEN_QUERY, np.array(GOLDEN_QUERY, dtype=np.float32)):
        assert float32_bits(quantizer.approximate_l2_sqr(query, record)) == estimate_bits
        assert quantizer.approximate_distance(query=query, quantized=record) == float(
            np.sqrt(np.float32(quantizer.approximate_l2_sqr(query, record)))
        )


def test_same_seed_gives_identical_records(snapshot):
    vector = sample(16, 3)
    first = Q(16, 42, 5).quantize(vector)
    second = Q(16, 42, 5).quantize(vector.tolist())
    assert snapshot(first) == snapshot(second)
    other_seed = Q(16, 43, 5).quantize(vector)
    assert other_seed.codes != first.codes


def unpack_stream(data, width, count):
    """Reads `count` values of `width` bits from a little-endian bit stream."""
    stream = int.from_bytes(data, "little")
    return [(stream >> (j * width)) & ((1 << width) - 1) for j in range(count)]


@pytest.mark.parametrize("dimension", [1, 7, 10, 17])
@pytest.mark.parametrize("total_bits", range(1, 9))
def test_code_layouts_agree(float32_bits, dimension, total_bits):
    record = Q(dimension, dimension, total_bits).quantize(sample(dimension, total_bits))
    ex_bits = total_bits - 1
    assert record.ex_bits == ex_bits
    assert len(record.codes) == dimension
    assert all(0 <= c < 2**total_bits for c in record.codes)
    assert len(record.binary_codes) == (dimension + 7) // 8
    assert len(record.extended_codes) == (dimension * ex_bits + 7) // 8
    # Sign bit on top of the extended code; the byte strings hold the same codes, unused bits zero.
    assert unpack_stream(record.binary_codes, 1, dimension) == [c >> ex_bits for c in record.codes]
    assert int.from_bytes(record.binary_codes, "little") >> dimension == 0
    assert unpack_stream(record.extended_codes, ex_bits, dimension) == [c & (2**ex_bits - 1) for c in record.codes]
    assert int.from_bytes(record.extended_codes, "little") >> (dimension * ex_bits) == 0
    assert float32_bits(record.vl) == float32_bits(float(np.float32(record.delta) * -np.float32(2**ex_bits - 0.5)))
    if dimension == 1:
        assert record.f_error == 0.0


def test_ten_dimensions_four_bits():
    record = Q(10, 5).quantize(sample(10, 1))
    assert len(record.binary_codes) == 2
    assert len(record.extended_codes) == 4
    assert len(record.codes) == 10 and max(record.codes) < 16


def test_one_bit_codes_are_the_sign_bits(float32_bits):
    record = Q(12, 9, 1).quantize(sample(12, 2))
    assert record.ex_bits == 0
    assert record.extended_codes == b""
    assert record.codes == vorn.unpack_binary(record.binary_codes, 12).tolist()
    assert float32_bits(record.vl) == float32_bits(float(np.float32(record.delta) * np.float32(-0.5)))


def test_fit_stores_the_mean(snapshot):
    rows = np.stack([sample(8, 1), sample(8, 2)])
    mean = ((rows[1] + rows[0]) / np.float32(2)).tolist()
    reference = Q(8, 3)
    reference.set_centroid(mean)
    expected = snapshot(reference.quantize(sample(8, 5)))
    for vectors, count in [(rows, None), (rows, 2), (rows.ravel(), 2), (rows.ravel().tolist(), 2)]:
        quantizer = Q(8, 3)
        assert quantizer.fit(vectors, num_vectors=count) is None
        assert snapshot(quantizer.quantize(sample(8, 5))) == expected
    one = Q(8, 3)
    one.fit(rows[:1])
    reference.set_centroid(rows[0])
    assert snapshot(one.quantize(sample(8, 5))) == snapshot(reference.quantize(sample(8, 5)))


def test_fit_replaces_the_centroid_each_time(snapshot):
    quantizer = Q(8, 3)
    quantizer.fit(np.ones((3, 8), dtype=np.float32))
    quantizer.set_centroid(sample(8, 1))
    quantizer.fit(np.zeros((2, 8), dtype=np.float32))
    assert snapshot(quantizer.quantize(sample(8, 4))) == snapshot(Q(8, 3).quantize(sample(8, 4)))


def test_centroid_record_estimates_the_centred_query_norm(float32_bits):
    centroid = sample(12, 1)
    quantizer = Q(12, 6)
    quantizer.set_centroid(centroid)
    record = quantizer.quantize(centroid)
    assert record.codes == [8] * 12
    assert record.f_add == 0.0 and record.residual_norm == 0.0 and record.delta == 0.0 and record.f_error == 0.0
    assert float32_bits(record.f_rescale) == 0x80000000  # -0.0
    assert repr(record) == "QuantizedVector(dimension=12, ex_bits=3, residual_norm=0.0000)"
    for seed in (2, 3):
        query = sample(12, seed)
        assert quantizer.approximate_l2_sqr(query, record) == float(f32_sum_of_squares(query - centroid))


@pytest.mark.parametrize("total_bits", range(1, 9))
def test_estimates(float32_bits, total_bits):
    quantizer = Q(32, total_bits)
    quantizer.set_centroid(sample(32, 100))
    vector = sample(32, total_bits)
    record = quantizer.quantize(vector)
    own = quantizer.approximate_l2_sqr(vector, record)
    assert 0.0 <= own <= 1e-4 * record.f_add
    for seed in (7, 8):
        query = sample(32, seed)
        squared = quantizer.approximate_l2_sqr(query, record)
        assert squared >= 0.0 and float32_bits(squared) < 0x7F800000
        assert quantizer.approximate_distance(query, record) == float(np.sqrt(np.float32(squared)))
    nan_query = [0.0] * 31 + [math.nan]
    assert quantizer.approximate_l2_sqr(nan_query, record) == 0.0
    assert quantizer.approximate_distance(nan_query, record) == 0.0


@pytest.mark.parametrize(
    "vector, norm_text",
    [
        ([2.0] + [0.0] * 7, None),  # the rotated norm, whatever its last bits, formatted like "{:.4f}"
        ([1.23456] + [0.0] * 7, None),
        ([math.nan] + [0.0] * 7, "NaN"),
        ([1e30] * 8, "inf"),
        ([0.0] * 8, "0.0000"),
    ],
)
def test_vector_repr(vector, norm_text):
    record = Q(8, 1, 3).quantize(vector)
    if norm_text is None:
        norm_text = f"{record.residual_norm:.4f}"
        assert abs(record.residual_norm - abs(vector[0])) < 1e-5
    assert repr(record) == f"QuantizedVector(dimension=8, ex_bits=2, residual_norm={norm_text})"


def test_fit_of_no_vectors_gives_a_nan_centroid():
    quantizer = Q(8, 1)
    quantizer.fit([], num_vectors=0)
    record = quantizer.quantize([1.0] * 8)
    assert math.isnan(record.residual_norm)
    assert repr(record).endswith("residual_norm=NaN)")


def test_record_outlives_its_quantizer(snapshot):
    quantizer = Q(8, 11)
    record = quantizer.quantize(sample(8, 1))
    query = sample(8, 2)
    expected = quantizer.approximate_l2_sqr(query, record)
    before = snapshot(record)
    del quantizer
    gc.collect()
    assert snapshot(record) == before
    assert Q(8, 11).approximate_l2_sqr(query, record) == expected
    # Any quantizer of the same dimension may read it.
    assert Q(8, 12, 2).approximate_distance(query, record) >= 0.0


def test_attribute_reads_are_fresh_copies():
    record = Q(8, 1).quantize(sample(8, 1))
    original = record.codes
    codes = record.codes
    codes.append(99)
    codes[0] = 1000
    assert record.codes == original and len(original) == 8
    assert record.codes is not record.codes
    assert type(record.binary_codes) is bytes and type(record.extended_codes) is bytes
    assert all(type(getattr(record, name)) is float for name in FLOAT_ATTRIBUTES)
    assert type(record.dimension) is int and type(record.ex_bits) is int


def test_query_and_vector_conversions_agree(snapshot):
    quantizer = Q(8, 4)
    vector = sample(8, 3)
    record = quantizer.quantize(vector)
    expected = snapshot(record)
    for form in (vector.tolist(), tuple(vector.tolist()), vector.astype(np.float64), list(vector)):
        assert snapshot(quantizer.quantize(form)) == expected
    query = sample(8, 4)
    result = quantizer.approximate_l2_sqr(query, record)
    for form in (query.tolist(), tuple(query.tolist()), query.astype(np.float64)):
        assert quantizer.approximate_l2_sqr(form, record) == result
