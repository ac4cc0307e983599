"""ImagePointer: an image by location, format and size; kinds and ranges checked, nothing else."""

import pickle

import pytest

from ossel_renderers.chat import Author, AuthorKind, ImageFormat, ImagePointer, Message


def pointer(**kwargs):
    fields = dict(location="img.png", format=ImageFormat.Png, width=64, height=32)
    fields.update(kwargs)
    return ImagePointer(**fields)


def test_fields_and_defaults():
    image = ImagePointer("img.webp", ImageFormat.Webp, 10, 20, 5, 6)
    assert (image.location, image.format, image.width, image.height, image.override_width,
            image.override_height) == ("img.webp", ImageFormat.Webp, 10, 20, 5, 6)
    assert pointer().override_width is None and pointer().override_height is None
    assert ImagePointer.default() == ImagePointer("", ImageFormat.Png, 0, 0)
    assert ImagePointer.__text_signature__ == (
        "(location, format, width, height, override_width=None, override_height=None)")


def test_format_reads_back_as_the_shared_member():
    image = pointer(format=ImageFormat.Jpeg)
    assert image.format is image.format is ImageFormat.Jpeg
    assert image.__getnewargs__()[1] is ImageFormat.Jpeg


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"format": 0}, TypeError),
        ({"format": "png"}, TypeError),
        ({"width": -1}, OverflowError),
        ({"width": 4294967296}, OverflowError),
        ({"height": 1.0}, TypeError),
        ({"override_width": -1}, OverflowError),
        ({"location": None}, TypeError),
    ],
)
def test_refused_arguments(kwargs, error):
    with pytest.raises(error):
        pointer(**kwargs)
    image = pointer()
    (name, value), = kwargs.items()
    with pytest.raises(error):
        setattr(image, name, value)
    assert image == pointer()


def test_accepted_edges_without_size_rules():
    assert pointer(width=4294967295).width == 4294967295
    assert pointer(width=True).width == 1
    assert pointer(width=0, height=0).width == 0
    assert pointer(override_width=3).override_height is None  # a lone override is a value


def test_copy():
    image = pointer(override_width=1, override_height=2)
    assert image.copy() == image and image.copy() is not image
    cleared = image.copy(override_width=None, override_height=None)
    assert (cleared.override_width, cleared.override_height) == (None, None)
    assert image.copy(override_width=...).override_width == 1
    assert image.copy(format=ImageFormat.Webp).format is ImageFormat.Webp
    with pytest.raises(TypeError):
        image.copy(format=2)


def test_round_trips():
    image = pointer(override_width=1, override_height=2)
    assert ImagePointer(*image.__getnewargs__()) == image
    assert pickle.loads(pickle.dumps(image)) == image
    restored = ImagePointer.default()
    restored.__setstate__(image.__getstate__())
    assert restored == image
    assert repr(image) == ('ImagePointer { location: "img.png", format: Png, width: 64, '
                           'height: 32, override_width: Some(1), override_height: Some(2) }')


@pytest.mark.parametrize(
    "state, assigned",
    [
        ('{"location":"x","format":"png","width":1,"height":1,"override_width":null,'
         '"override_height":null}', "x"),
        ('{"location":"x","format":0,"width":1,"height":1,"override_width":null,'
         '"override_height":null}', "x"),
        ('{"location":"x","format":"Jpeg","width":1,"height":-1,"override_width":null,'
         '"override_height":null}', "x"),
        ('{"location":"x","format":"Png","width":1,"height":1,"override_height":null}', None),
    ],
)
def test_state_refusals_keep_earlier_fields(state, assigned):
    image = pointer()
    with pytest.raises(ValueError):
        image.__setstate__(state)
    assert image.location == (assigned or "img.png")


def test_content_of_a_message():
    image = pointer()
    message = Message(image, Author(AuthorKind.User))
    image.width = 1
    assert message.content == pointer()
    assert type(message.content) is ImagePointer
