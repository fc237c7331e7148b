"""paho-mqtt clients as the peer tests make them."""
import paho.mqtt.client as mqtt


def paho_client(client_id, protocol=mqtt.MQTTv5, **kw):
    """A paho client of this protocol level (MQTT 5 unless told)."""
    return mqtt.Client(client_id=client_id, protocol=protocol, **kw)
