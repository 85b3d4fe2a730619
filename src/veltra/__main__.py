"""``python -m veltra``: runs the main job."""

import sys

from veltra.demo import main

sys.exit(main())
