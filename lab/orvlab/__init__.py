"""The lab: stand-ins for the outside world around orvd, in network namespaces."""
