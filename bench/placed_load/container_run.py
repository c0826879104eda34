"""steadyload in a podman container of its image, measured through its host pid."""

import os
import shutil
import subprocess
import sys
import time

CONTAINERS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                               "containers.conf")


def podman(*arguments, check=True):
    return subprocess.run(["podman", *arguments], capture_output=True, text=True, check=check,
                          env=dict(os.environ, CONTAINERS_CONF=CONTAINERS_CONF))


def image_absent(image):
    """None when the container cases can run, else why not."""
    if shutil.which("podman") is None:
        return "podman is not installed"
    if podman("image", "exists", image, check=False).returncode != 0:
        return f"the image {image} is absent (scripts/image builds it)"
    return None


class ContainerRun:
    def __init__(self, image, options, rate):
        self.name = f"steadyload-accuracy-{os.getpid()}-{rate}"
        self.argv = ["run", "--detach", "--rm", "--name", self.name, *options, image, str(rate), "0"]
        self.pid = None

    def start(self):
        podman(*self.argv)
        self.pid = int(podman("inspect", "-f", "{{.State.Pid}}", self.name).stdout)
        return self.pid

    def ended(self):
        return not os.path.exists(f"/proc/{self.pid}")

    def describe_end(self):
        return f"the container {self.name} ended early"

    def stop(self):
        podman("rm", "--force", "--time", "5", self.name, check=False)
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{self.pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(f"/proc/{self.pid}"):
            sys.exit(f"bench/accuracy: the container's process {self.pid} outlived its removal")
