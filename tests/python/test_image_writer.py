"""ImageWriter: JPEG streams checked by independent decoders, errors, argument kinds, async calls."""

import array
import ctypes
import io
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import libjpeg
import numpy as np
import pytest
from PIL import Image

import kiv_rs

SIZE_ERROR = (
    "JPEG encoding failed: Format error encoding Jpeg:\n"
    "Invalid image size ({} x {}) to encode as JPEG: width and height must be >= 1 and <= 65535"
)


@pytest.fixture
def writer():
    return kiv_rs.ImageWriter()


def gradient(width: int, height: int) -> np.ndarray:
    x = np.linspace(0, 255, width)[None, :].repeat(height, 0)
    y = np.linspace(0, 255, height)[:, None].repeat(width, 1)
    return np.stack([x, y, 255 - (x + y) / 2], axis=2).round().astype(np.uint8)


def decode(stream: list[int]) -> np.ndarray:
    """Pillow where it can; libjpeg (an independent implementation) above Pillow's 65500-pixel limit."""
    data = bytes(stream)
    image = Image.open(io.BytesIO(data))
    if max(image.size) <= 65500:
        assert image.format == "JPEG" and image.mode == "RGB"
        return np.asarray(image)
    return libjpeg.decode(data, colour_transform=1)


def test_stream_is_a_list_of_ints_between_the_jpeg_markers(writer):
    stream = writer.encode_jpeg(bytes(2 * 2 * 3), 2, 2, 85)
    assert type(stream) is list and all(type(b) is int and 0 <= b <= 255 for b in stream)
    assert stream[:2] == [0xFF, 0xD8] and stream[-2:] == [0xFF, 0xD9]
    assert stream[2:4] == [0xFF, 0xE0]  # JFIF header
    sof = bytes(stream).index(b"\xff\xc0")  # baseline frame
    assert bytes(stream)[sof + 5 : sof + 9] == b"\x00\x02\x00\x02"  # height, width


@pytest.mark.parametrize("colour", [(255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0), (255, 255, 255), (37, 150, 201)])
def test_solid_frame_keeps_its_colour(writer, colour):
    frame = np.full((48, 64, 3), colour, np.uint8)
    decoded = decode(writer.encode_jpeg(frame.tobytes(), 64, 48, 85))
    assert decoded.shape == (48, 64, 3)
    assert np.abs(decoded.astype(int) - colour).max() <= 3


@pytest.mark.parametrize(
    "width, height, mean_error",
    # Across 7 pixels the colour steps by 42 levels a pixel, which halved chroma resolution blurs.
    [(640, 480, 1.5), (97, 61, 2.0), (1, 1, 1.0), (7, 300, 6.0)],
)
def test_gradient_frame_decodes_within_jpeg_tolerance(writer, width, height, mean_error):
    frame = gradient(width, height)
    decoded = decode(writer.encode_jpeg(frame.tobytes(), width, height, 90))
    assert decoded.shape == frame.shape
    difference = np.abs(decoded.astype(int) - frame)
    assert difference.mean() < mean_error and difference.max() < 32


@pytest.mark.parametrize(
    "width, height",
    # 65500 is libjpeg-turbo's largest side; above it, up to what a JPEG header holds, our own encoder serves.
    [(65500, 1), (65501, 1), (65535, 1), (1, 65535), (65535, 9)],
)
def test_every_side_up_to_65535_encodes(writer, width, height):
    frame = gradient(width, height)
    decoded = decode(writer.encode_jpeg(frame.tobytes(), width, height, 85))
    assert decoded.shape == frame.shape
    assert np.abs(decoded.astype(int) - frame).mean() < 3


def test_quality_is_clamped_to_1_through_100(writer):
    frame = gradient(40, 24).tobytes()
    encode = lambda quality: writer.encode_jpeg(frame, 40, 24, quality)  # noqa: E731
    assert encode(0) == encode(1)
    assert encode(101) == encode(100) == encode(255)
    assert encode(1) != encode(50) != encode(100)
    assert len(encode(1)) < len(encode(100))


@pytest.mark.parametrize(
    "length, width, height, message",
    [
        (11, 2, 2, "Invalid image data: expected 12 bytes for 2x2 RGB, got 11"),
        (0, 2**32 - 1, 2**32 - 1, "Invalid image data: expected 18446744047939747843 bytes for 4294967295x4294967295 RGB, got 0"),
        # width * height * 3 wraps to 11936: the length matches, but the frame cannot exist.
        (11936, 1431724848, 4294760058, "Failed to create image buffer"),
        (0, 0, 5, SIZE_ERROR.format(0, 5)),
        (0, 5, 0, SIZE_ERROR.format(5, 0)),
        (210000, 70000, 1, SIZE_ERROR.format(70000, 1)),
        (196608, 1, 65536, SIZE_ERROR.format(1, 65536)),
    ],
)
def test_encode_errors_raise_value_error_with_their_text(writer, length, width, height, message):
    with pytest.raises(ValueError) as raised:
        writer.encode_jpeg(bytes(length), width, height, 85)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        writer.encode_jpeg_bytes(bytearray(length), width, height, 85)
    assert str(raised.value) == message
    # The same failure on the asynchronous path is only logged.
    assert writer.submit_async(bytes(length), width, height, 85) is None


FIRST_PARAMETER = {"encode_jpeg": "data", "submit_async": "data", "encode_jpeg_bytes": "rgb"}


@pytest.mark.parametrize("method", FIRST_PARAMETER)
@pytest.mark.parametrize(
    "args, error, message",
    [
        (("abc", 1, 1, 85), TypeError, None),
        ((bytes(3), 1.0, 1, 85), TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
        ((bytes(3), 1, 2**32, 85), OverflowError, "out of range integral type conversion attempted"),
        ((bytes(3), 1, 1, 256), OverflowError, "out of range integral type conversion attempted"),
        ((bytes(3), 1, 1, -1), OverflowError, "out of range integral type conversion attempted"),
        ((bytes(3), 1, 1), TypeError, "ImageWriter.{method}() missing 1 required positional argument: 'quality'"),
    ],
)
def test_argument_errors_of_both_methods(writer, method, args, error, message):
    with pytest.raises(error) as raised:
        getattr(writer, method)(*args)
    if message is not None:
        assert str(raised.value) == message.format(method=method)
    else:
        assert str(raised.value).startswith(f"argument '{FIRST_PARAMETER[method]}': ")


def test_encode_takes_bytes_only_while_submit_takes_any_byte_sequence(writer):
    with pytest.raises(TypeError, match=r"^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        writer.encode_jpeg(bytearray(12), 2, 2, 85)

    class Frame(bytes):
        pass

    assert writer.encode_jpeg(Frame(12), 2, 2, 85) == writer.encode_jpeg(bytes(12), 2, 2, 85)
    for data in [bytearray(12), [0] * 12, memoryview(bytes(12)), bytes(12)]:
        assert writer.submit_async(data, 2, 2, 85) is None
    with pytest.raises(TypeError, match=r"^argument 'data': 'int' object cannot be converted to 'Sequence'$"):
        writer.submit_async(12, 2, 2, 85)
    with pytest.raises(OverflowError):
        writer.submit_async([0] * 11 + [256], 2, 2, 85)


def test_sequence_refused_midway_is_released(writer):
    class Frame:  # read element by element; the second element is no byte
        def __len__(self):
            return 3

        def __getitem__(self, index):
            return [0, "x", 0][index]

    frame = Frame()
    released = weakref.ref(frame)
    with pytest.raises(TypeError, match=r"^argument 'data': 'str' object cannot be interpreted as an integer$"):
        writer.submit_async(frame, 1, 1, 85)
    del frame
    assert released() is None


def test_keywords_name_the_parameters(writer):
    frame = bytes(4 * 3)
    assert writer.encode_jpeg(quality=85, height=2, width=2, data=frame) == writer.encode_jpeg(frame, 2, 2, 85)
    assert writer.submit_async(frame, 2, quality=85, height=2) is None


def test_keywords_of_the_bytes_variant(writer):
    frame = gradient(4, 2)
    assert writer.encode_jpeg_bytes(quality=85, height=2, width=4, rgb=frame) == bytes(
        writer.encode_jpeg(frame.tobytes(), 4, 2, 85)
    )


FRAME_W, FRAME_H = 40, 24


def ctypes_frame(data: bytes):
    buffer = (ctypes.c_ubyte * len(data)).from_buffer_copy(data)  # format "<B"
    return buffer


@pytest.mark.parametrize(
    "make",
    [
        lambda frame: frame.tobytes(),
        lambda frame: bytearray(frame.tobytes()),
        lambda frame: memoryview(frame.tobytes()),
        lambda frame: memoryview(bytearray(frame.tobytes())).cast("B", (FRAME_H, FRAME_W, 3)),
        lambda frame: frame,
        lambda frame: frame.reshape(-1),
        lambda frame: np.ascontiguousarray(frame[:, ::-1][:, ::-1]),
        lambda frame: array.array("B", frame.tobytes()),
        lambda frame: ctypes_frame(frame.tobytes()),
    ],
    ids=["bytes", "bytearray", "memoryview", "3-d memoryview", "numpy", "flat numpy", "numpy copy", "array", "ctypes"],
)
def test_bytes_variant_reads_any_contiguous_byte_buffer_as_encode_jpeg_reads_bytes(writer, make):
    frame = gradient(FRAME_W, FRAME_H)
    encoded = writer.encode_jpeg_bytes(make(frame), FRAME_W, FRAME_H, 85)
    assert type(encoded) is bytes
    assert encoded == bytes(writer.encode_jpeg(frame.tobytes(), FRAME_W, FRAME_H, 85))


def released_memoryview():
    view = memoryview(bytes(FRAME_W * FRAME_H * 3))
    view.release()
    return view


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda f: f.tobytes().decode("latin-1"), TypeError, "argument 'rgb': a bytes-like object is required, not 'str'"),
        (lambda f: list(f.tobytes()), TypeError, "argument 'rgb': a bytes-like object is required, not 'list'"),
        (lambda f: f.astype(np.uint16), TypeError,
         "argument 'rgb': expected a buffer of unsigned bytes (format 'B'), got format 'H' (2-byte items)"),
        (lambda f: f.astype(np.int8), TypeError,
         "argument 'rgb': expected a buffer of unsigned bytes (format 'B'), got format 'b' (1-byte items)"),
        (lambda f: f.astype(np.float32), TypeError,
         "argument 'rgb': expected a buffer of unsigned bytes (format 'B'), got format 'f' (4-byte items)"),
        (lambda f: np.repeat(f, 2, axis=1)[:, ::2], TypeError,
         "argument 'rgb': expected a C-contiguous buffer, got strides (240, 6, 1)"),
        (lambda f: np.asfortranarray(f), TypeError,
         "argument 'rgb': expected a C-contiguous buffer, got strides (1, 24, 960)"),
        (lambda f: f.reshape(FRAME_H, FRAME_W * 3), ValueError,
         "Invalid image shape: expected (24, 40, 3) or a flat buffer for 40x24 RGB, got (24, 120)"),
        (lambda f: f.reshape(FRAME_W, FRAME_H, 3), ValueError,
         "Invalid image shape: expected (24, 40, 3) or a flat buffer for 40x24 RGB, got (40, 24, 3)"),
        (lambda f: f.reshape(FRAME_H, FRAME_W, 3, 1), ValueError,
         "Invalid image shape: expected (24, 40, 3) or a flat buffer for 40x24 RGB, got (24, 40, 3, 1)"),
        (lambda f: np.zeros((FRAME_H, FRAME_W, 4), np.uint8), ValueError,
         "Invalid image shape: expected (24, 40, 3) or a flat buffer for 40x24 RGB, got (24, 40, 4)"),
        (lambda f: np.uint8(7), ValueError,
         "Invalid image shape: expected (24, 40, 3) or a flat buffer for 40x24 RGB, got ()"),
        (lambda f: released_memoryview(), ValueError, "operation forbidden on released memoryview object"),
    ],
    ids=["str", "list", "uint16", "int8", "float32", "strided", "fortran", "2-d", "transposed", "4-d", "rgba",
         "scalar", "released"],
)  # fmt: skip
def test_bytes_variant_refuses_buffers_it_cannot_read_in_place(writer, make, error, message):
    with pytest.raises(error) as raised:
        writer.encode_jpeg_bytes(make(gradient(FRAME_W, FRAME_H)), FRAME_W, FRAME_H, 85)
    assert str(raised.value) == message


def test_bytes_variant_checks_in_the_order_encode_jpeg_does(writer):
    # The buffer's kind before the other arguments, those before its shape,
    # the shape before its length.
    with pytest.raises(TypeError, match=r"^argument 'rgb': "):
        writer.encode_jpeg_bytes(np.zeros(12, np.uint16), 1.5, 2, 85)
    with pytest.raises(TypeError, match=r"^argument 'width': "):
        writer.encode_jpeg_bytes(np.zeros((3, 2, 3), np.uint8), 1.5, 2, 85)
    with pytest.raises(OverflowError):
        writer.encode_jpeg_bytes(np.zeros((3, 2, 3), np.uint8), 2, 2, 256)
    with pytest.raises(ValueError, match=r"^Invalid image shape: .* got \(3, 2, 3\)$"):
        writer.encode_jpeg_bytes(np.zeros((3, 2, 3), np.uint8), 2, 2, 85)


def still_exported(buffer: bytearray) -> bool:
    try:
        buffer.append(0)  # a resize, refused while any export is held
    except BufferError:
        return True
    buffer.pop()
    return False


@pytest.mark.parametrize(
    "shape, width, height, quality",
    [
        ((FRAME_H, FRAME_W, 3), FRAME_W, FRAME_H, 85),  # encoded
        ((FRAME_H, FRAME_W, 3), FRAME_W, "24", 85),  # a later argument refused
        ((FRAME_H, FRAME_W, 3), FRAME_W, FRAME_H, 256),
        ((FRAME_W, FRAME_H, 3), FRAME_W, FRAME_H, 85),  # the shape refused
        ((FRAME_H * FRAME_W * 3 - 3,), FRAME_W, FRAME_H, 85),  # the length refused
        ((0,), 0, 5, 85),  # the encoder refuses the size
    ],
    ids=["encoded", "bad height", "bad quality", "bad shape", "bad length", "bad size"],
)
def test_bytes_variant_lets_go_of_the_buffer_on_every_path(writer, shape, width, height, quality):
    storage = bytearray(int(np.prod(shape)))
    array = np.frombuffer(storage, np.uint8).reshape(shape)
    view = memoryview(storage).cast("B", shape) if len(shape) > 1 else memoryview(storage)
    references = sys.getrefcount(array)
    for rgb in (storage, array, view):
        try:
            writer.encode_jpeg_bytes(rgb, width, height, quality)
        except (TypeError, ValueError, OverflowError):
            pass
    assert sys.getrefcount(array) == references
    view.release()  # raises BufferError while an export of it is held
    del array
    assert not still_exported(storage)


@pytest.fixture
def gil_changes_hands_only_where_given_up():
    """With a switch interval this long, another thread gets the GIL only where
    the running one gives it up (a sleep, or a call that releases it)."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(interval)


def run_beside(calls, background) -> list[int]:
    """Runs `background(stop)` on a thread while each of `calls` runs; how many
    steps the thread made during each call."""
    steps = [0]
    stop, started = threading.Event(), threading.Event()

    def step() -> None:
        started.set()
        while not stop.is_set():
            background()
            steps[0] += 1
            time.sleep(0)  # gives the GIL straight back

    thread = threading.Thread(target=step)
    thread.start()
    started.wait()
    during = []
    try:
        for call in calls:
            before = steps[0]
            call()
            during.append(steps[0] - before)
    finally:
        stop.set()
        thread.join()
    return during


@pytest.mark.parametrize("method", ["encode_jpeg", "encode_jpeg_bytes"])
def test_other_threads_run_while_a_frame_encodes(writer, method, gil_changes_hands_only_where_given_up):
    frame = gradient(2000, 1500).tobytes()
    encode = getattr(writer, method)
    during = run_beside([lambda: encode(frame, 2000, 1500, 85)] * 5, lambda: None)
    # Holding the GIL, the encode would let the thread make no step at all.
    assert max(during) > 0, during


def test_a_buffer_changed_during_the_encode_gives_some_image_and_cannot_be_resized(
    writer, gil_changes_hands_only_where_given_up
):
    width, height = 2000, 1500
    patterns = [gradient(width, height).tobytes(), bytes(width * height * 3)]
    shared = bytearray(patterns[0])
    refused = [0]
    rewrites = iter(range(1 << 30))

    def meddle() -> None:
        shared[:] = patterns[next(rewrites) % 2]  # the same length: allowed while exported
        refused[0] += still_exported(shared)

    results = []
    during = run_beside([lambda: results.append(writer.encode_jpeg_bytes(shared, width, height, 85))] * 5, meddle)
    assert max(during) > 0 and refused[0] == sum(during), (during, refused)
    for encoded in results:  # torn between the patterns, but a whole image
        assert decode(list(encoded)).shape == (height, width, 3)
    assert not still_exported(shared)


def native_thread_count() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def test_many_concurrent_submissions_all_finish(writer):
    before = native_thread_count()
    frame = gradient(160, 120).tobytes()

    def submit_many(offset: int) -> None:
        for i in range(25):
            # Every fifth frame is short, so that failures run alongside the encodings.
            data = frame if (offset + i) % 5 else frame[:-1]
            assert writer.submit_async(data, 160, 120, 60 + i) is None

    callers = [threading.Thread(target=submit_many, args=(n,)) for n in range(8)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    # Each encoding thread ends by itself once its frame is done.
    deadline = time.monotonic() + 60
    while native_thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert native_thread_count() <= before


def test_releasing_the_writer_leaves_running_encodings_alone():
    before = native_thread_count()
    writer = kiv_rs.ImageWriter()
    frame = gradient(640, 480).tobytes()
    for _ in range(4):
        writer.submit_async(frame, 640, 480, 85)
    del writer, frame
    deadline = time.monotonic() + 60
    while native_thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert native_thread_count() <= before


def test_thread_spawn_failure_raises_internal_fault():
    # A separate interpreter whose address space leaves no room for a thread stack.
    script = textwrap.dedent(
        """
        import resource, kiv_rs
        writer = kiv_rs.ImageWriter()
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), resource.RLIM_INFINITY))
        try:
            writer.submit_async(bytes(12), 2, 2, 85)
        except BaseException as error:
            print(type(error).__name__, isinstance(error, Exception), error, sep="|")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    name, is_exception, message = result.stdout.strip().split("|")
    assert (name, is_exception) == ("InternalFault", "False")
    assert message.startswith("failed to spawn thread")


CLASS_DOC = (
    "Async JPEG encoder for fire-and-forget image encoding (no GIL).\n\n"
    "Accepts raw RGB bytes from Python and encodes to JPEG in background threads.\n"
    "Returns immediately without waiting for encoding to complete.\n\n"
    "Constructor: ``ImageWriter()``\n\n"
    "Methods:\n"
    "  - encode_jpeg(data, width, height, quality) -> bytes (synchronous)\n"
    "  - submit_async(data, width, height, quality) -> None (fire-and-forget)\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_rs import ImageWriter\n"
    "writer = ImageWriter()\n"
    "# Fire-and-forget: returns immediately, encoding happens on background thread\n"
    "writer.submit_async(frame.tobytes(), 640, 480, 85)\n"
    "```"
)
ARGS_DOC = (
    "Args:\n"
    "  data: Raw RGB bytes (width * height * 3 bytes)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100, default 85)"
)
ENCODE_DOC = "Encode raw RGB bytes to JPEG synchronously.\n\n" + ARGS_DOC + "\n\nReturns:\n  JPEG bytes encoded from the input image"
SUBMIT_DOC = (
    "Submit image for async JPEG encoding (fire-and-forget).\n\n"
    "Returns immediately. Encoding happens on a background thread.\n"
    "No callback or return value \u2014 designed for hot-path Python code.\n\n" + ARGS_DOC
)


def test_documentation_signatures_and_repr():
    cls = kiv_rs.ImageWriter
    assert (cls.__text_signature__, cls.__doc__) == ("()", CLASS_DOC)
    for method, doc in [(cls.encode_jpeg, ENCODE_DOC), (cls.submit_async, SUBMIT_DOC)]:
        assert (method.__text_signature__, method.__doc__) == ("($self, data, width, height, quality)", doc)
    assert repr(kiv_rs.ImageWriter()) == str(kiv_rs.ImageWriter()) == "ImageWriter()"
    with pytest.raises(TypeError, match=r"^ImageWriter.__new__\(\) takes 0 positional arguments but 1 was given$"):
        kiv_rs.ImageWriter(85)
