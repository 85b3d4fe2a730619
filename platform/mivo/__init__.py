"""Stand-in for the sibling package ``mivo``: reads and writes at dotted paths of nested maps."""

__all__ = ["query_dict_from_string", "update_dict_by_string"]


def query_dict_from_string(path, mapping):
    """The value at the dotted ``path`` of the nested map ``mapping`` (KeyError when missing)."""
    value = mapping
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            raise KeyError(path)
        value = value[key]
    return value


def update_dict_by_string(mapping, path, value):
    """Writes ``value`` at the dotted ``path`` inside ``mapping``, in place; missing
    maps on the way are created and values that are not maps are replaced by maps."""
    keys = path.split(".")
    node = mapping
    for key in keys[:-1]:
        child = node.get(key)
        if not isinstance(child, dict):
            child = node[key] = {}
        node = child
    node[keys[-1]] = value
    return mapping
