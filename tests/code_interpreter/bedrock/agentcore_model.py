"""The bedrock-agentcore service model that botocore ships, as the fakes use it.

Requests are checked with botocore's own parameter validator on the operation's
input shape, and then against the constraints that the validator leaves to the
service (enum members, maximum lengths and values). Service errors are turned
into the exceptions the real client raises, with botocore's own texts.
"""

import base64
import functools
import types

import botocore.loaders
import botocore.retryhandler
import botocore.session
import botocore.translate
from botocore.errorfactory import ClientExceptionsFactory
from botocore.exceptions import ParamValidationError
from botocore.validate import ParamValidator

SERVICE_NAME = "bedrock-agentcore"
CODE_INTERPRETER_ID = "aws.codeinterpreter.v1"

# Short route names, the client's method names and the model's operation names.
ROUTES = {
    "start": ("start_code_interpreter_session", "StartCodeInterpreterSession"),
    "stop": ("stop_code_interpreter_session", "StopCodeInterpreterSession"),
    "invoke": ("invoke_code_interpreter", "InvokeCodeInterpreter"),
}

# HTTP status of errors the model does not declare for these operations.
_UNMODELLED_STATUS = {"ServiceUnavailableException": 503}


@functools.cache
def service_model():
    return botocore.session.get_session().get_service_model(SERVICE_NAME)


def operation_model(route):
    return service_model().operation_model(ROUTES[route][1])


def validate_request(route, params):
    """Check one request the way the client and then the service would.

    Raises botocore's `ParamValidationError` for what the client itself refuses
    before sending; returns the service-side violations (empty when the request
    is valid), each worded as the service words them.
    """
    shape = operation_model(route).input_shape
    report = ParamValidator().validate(params, shape)
    if report.has_errors():
        raise ParamValidationError(report=report.generate_report())
    violations = []
    _check_constraints(shape, params, "", violations)
    return violations


def assert_valid_request(route, params):
    """`validate_request` for a recorded request: any violation fails the test."""
    violations = validate_request(route, params)
    assert not violations, violations


def _check_constraints(shape, value, path, violations):
    kind = shape.type_name
    if kind == "structure":
        for name, member in shape.members.items():
            if isinstance(value, dict) and name in value:
                _check_constraints(member, value[name], f"{path}.{name}" if path else name, violations)
    elif kind == "list":
        for index, item in enumerate(value):
            _check_constraints(shape.member, item, f"{path}.{index + 1}.member", violations)
    elif kind == "map":
        for key, item in value.items():
            _check_constraints(shape.value, item, f"{path}.{key}", violations)
    elif kind == "string":
        if shape.enum and value not in shape.enum:
            violations.append(f"Value '{value}' at '{path}' failed to satisfy constraint: "
                              f"Member must satisfy enum value set: [{', '.join(shape.enum)}]")
        _check_maximum(shape, value, len(value), "length", path, violations)
    elif kind == "blob" and isinstance(value, (bytes, bytearray, str)):
        _check_maximum(shape, value, len(value), "length", path, violations)
    elif kind in ("integer", "long", "float", "double"):
        _check_maximum(shape, value, value, "value", path, violations)


def _check_maximum(shape, value, measure, what, path, violations):
    maximum = shape.metadata.get("max")
    if maximum is not None and measure > maximum:
        shown = "*** Sensitive Data Redacted ***" if shape.metadata.get("sensitive") else value
        violations.append(f"Value '{shown}' at '{path}' failed to satisfy constraint: "
                          f"Member must have {what} less than or equal to {maximum}")


def violation_message(violations):
    count = len(violations)
    return f"{count} validation error{'s' if count > 1 else ''} detected: " + "; ".join(violations)


def decode_blobs(shape, value):
    """A JSON request body as the client meant it: base64 text of blob members back to bytes."""
    kind = shape.type_name
    if kind == "structure" and isinstance(value, dict):
        return {name: decode_blobs(shape.members[name], item) if name in shape.members else item
                for name, item in value.items()}
    if kind == "list" and isinstance(value, list):
        return [decode_blobs(shape.member, item) for item in value]
    if kind == "blob" and isinstance(value, str):
        return base64.b64decode(value, validate=True)
    return value


class ServiceFault(Exception):
    """An error answer of the service: error code, message, HTTP status and further body fields."""

    def __init__(self, code, message, *, status=None, **fields):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.status = status if status is not None else error_status(code)
        self.fields = fields

    @property
    def body(self):
        return {"message": self.message, **self.fields}


def error_status(code):
    """The HTTP status the model gives an error code (500 for codes it does not know)."""
    for shape in service_model().error_shapes:
        if shape.error_code == code:
            return shape.metadata["error"]["httpStatusCode"]
    return _UNMODELLED_STATUS.get(code, 500)


def validation_fault(violations, reason="FieldValidationFailed"):
    return ServiceFault("ValidationException", violation_message(violations), reason=reason)


def new_exceptions():
    """A fresh set of the modelled exception classes, as one client session builds them.

    Every botocore session builds its own classes: the ThrottlingException of
    two sessions are two different classes with the same name.
    """
    return ClientExceptionsFactory().create_client_exceptions(service_model())


def _retries(config):
    return (getattr(config, "retries", None) or {}) if config is not None else {}


def max_attempts(config):
    """How many requests the client makes for one call under `config` (a botocore Config or None)."""
    retries = _retries(config)
    if retries.get("total_max_attempts") is not None:
        return retries["total_max_attempts"]
    if retries.get("max_attempts") is not None:
        return retries["max_attempts"] + 1
    return 3 if retries.get("mode") in ("standard", "adaptive") else 5


def retry_mode(config):
    return _retries(config).get("mode", "legacy")


@functools.cache
def _legacy_checker(route, attempts):
    loader = botocore.loaders.create_loader()
    retry_model = loader.load_data("_retry")
    config = botocore.translate.build_retry_config(
        service_model().endpoint_prefix, retry_model["retry"], retry_model.get("definitions", {}),
        {"max_attempts": attempts - 1})
    return botocore.retryhandler.create_checker_from_retry_config(config, operation_name=ROUTES[route][1])


def should_retry(route, attempt, attempts, *, response=None, error=None):
    """botocore's legacy retry decision after `attempt` of `attempts` failed.

    `response` is an error response of the service (its retry metadata is
    updated as botocore does), `error` an exception raised by the transport.
    """
    checker = _legacy_checker(route, attempts)
    if error is not None:
        try:
            return checker(attempt, None, error, None)
        except type(error):
            return False
    http = types.SimpleNamespace(status_code=response["ResponseMetadata"]["HTTPStatusCode"], headers={})
    response["ResponseMetadata"]["RetryAttempts"] = attempt - 1
    return checker(attempt, (http, response), None, None)


def error_response(fault):
    response = {
        "Error": {"Message": fault.message, "Code": fault.code},
        "ResponseMetadata": {"HTTPStatusCode": fault.status,
                             "HTTPHeaders": {"x-amzn-errortype": fault.code,
                                             "content-type": "application/json"},
                             "RetryAttempts": 0},
    }
    response.update(fault.body)
    return response


def client_error(route, fault_or_response, *, exceptions=None):
    """The exception the real client raises for a fault: the modelled class when there is one."""
    response = fault_or_response
    if isinstance(response, ServiceFault):
        response = error_response(response)
    exceptions = exceptions or new_exceptions()
    return exceptions.from_code(response["Error"]["Code"])(response, ROUTES[route][1])

