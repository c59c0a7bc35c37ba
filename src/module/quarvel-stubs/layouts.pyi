# Type stub of the submodule `quarvel.layouts`, the reader of the layout registry.
"""The layout registry: layouts by content id from the NATS key-value bucket the bridges keep them in"""

class Registry:
    """The layouts a NATS key-value bucket keeps, read on first use and cached by id

    Args:
        nats_url (str): NATS server URL, or a comma-separated list
        bucket (str): The bucket the bridges keep their layouts in (default: 'quarvel_layouts')
        timeout (float): Seconds to wait for each answer (default: 5.0)
        **nats_options: Options as Quarvel.configure_nats takes them (creds, tls_ca, ...)
    """

    nats_url: str
    bucket: str
    timeout: float

    def __init__(self, nats_url: str, bucket: str = "quarvel_layouts", timeout: float = 5.0,
                 **nats_options: object) -> None: ...
    def get(self, layout_id: str) -> list[dict]:
        """The layout of this content id, as quarvel.decode takes it

        Raises:
            LookupError: Not a layout id, or the bucket holds no layout of this id
            RuntimeError: NATS did not answer (the request's text)
            ValueError: The layout kept under this id does not have this id
        """
