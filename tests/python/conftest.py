import pytest

import vorn


@pytest.fixture(scope="session")
def module():
    return vorn
